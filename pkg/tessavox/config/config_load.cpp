/*
 * Reads whole files, finds the per-user config path, and loads the first config found in a list of
 * candidate paths. The caller's decode function turns the text into settings; this code only
 * chooses which file is read and wraps errors with its path.
 */
#include "pkg/tessavox/config/config_load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tessavox::config {
namespace {

base::Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative $XDG_CONFIG_HOME is an error; there is no fallback to $HOME.
    if (xdg[0] != '/') return base::Fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

}  // namespace

// Returns 0 or the errno value. `out` is cleared only once the open succeeds, so a failed open
// leaves it as it was.
int readWholeFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out->clear();
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

base::Result<std::string> userConfigPath(std::string_view fileName) {
  const base::Result<std::string> dir = userConfigDir();
  if (!dir) return base::Fail("user config dir", dir.error());
  // For example, HOME=/home/u and "player.yaml" give /home/u/.config/tessavox/player.yaml.
  return (std::filesystem::path(*dir) / "tessavox" / fileName).lexically_normal().string();
}

base::Result<std::string> loadYAMLConfig(
    const std::vector<std::string>& paths,
    const std::function<base::Status(const std::string& text)>& decode) {
  // Empty and missing paths are skipped. Any other read error or a failed decode stops the search.
  // The path used is returned, or "" when none exists.
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    std::string text;
    if (const int err = readWholeFile(path, &text); err != 0) {
      if (err == ENOENT) continue;
      return base::Fail(fmt::format("read {}", path), base::Error(std::strerror(err)));
    }
    if (const base::Status st = decode(text); !st) {
      return base::Fail(fmt::format("parse {}", path), st.error());
    }
    return path;
  }
  return std::string();
}

}  // namespace tessavox::config
