/*
 * Changes environment variables for the life of a scope and, on destruction, puts back the values
 * they had before the first change.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tessavox::testing {

// Sets (or unsets, for nullopt) environment variables and restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // A name that was absent before is unset again, since its saved value is nullopt.
    for (const auto& [name, value] : saved_) apply(name, value);
  }

  ScopedEnv& Set(const std::string& name, std::optional<std::string> value) {
    // Only the first Set of a name saves its value, so setting one name twice still restores what
    // it held before either call.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tessavox::testing
