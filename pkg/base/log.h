#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tessavox::base {

// Where the process-wide logger writes. Until SetLogDestination is called,
// lines go to standard error.
enum class LogDestination { kStderr, kStdout, kFile, kStdoutAndFile };

// Selects the destination. For kFile and kStdoutAndFile, `file_fd` is an open,
// writable descriptor that the logger takes over (and closes when replaced).
void SetLogDestination(LogDestination destination, int fileFd = -1);

// Opens (creating with mode 0600 when missing) `path` for appending.
Result<int> OpenLogFile(const std::string& path);

// Writes "YYYY/MM/DD HH:MM:SS " + message + "\n" as one write per destination.
// Safe from any thread; lines never interleave.
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for a given local time, exposed for tests.
std::string LogPrefix(std::chrono::system_clock::time_point at);

// Receives every logged message (without prefix), in order, under the
// logger's lock: an observer must not log. Used by the tests' log capture.
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void OnLogLine(std::string_view message) = 0;
};
void AddLogObserver(LogObserver* observer);
void RemoveLogObserver(LogObserver* observer);

}  // namespace tessavox::base
