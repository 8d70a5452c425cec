/*
 * Test helpers for config files. TempDir makes a unique directory under the system temp path and
 * deletes it, contents included, when destroyed. Its operator/ builds file paths inside it for
 * WriteFile, ReadFile and ModeOf to use.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/base/testing/scoped_env.h"

namespace tessavox::testing {

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessavox-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Copying is disabled so two objects never remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Binary mode writes "\r\n" line feeds exactly as given.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Only the permission bits are returned; if stat fails, the zeroed struct makes the result 0.
  return st.st_mode & 0777;
}

}  // namespace tessavox::testing
