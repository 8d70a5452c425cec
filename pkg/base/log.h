#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tessavox::base {

// Where the process-wide logger writes. Until SetLogDestination is called,
// lines go to standard error.
enum class LogDestination { kStderr, kStdout, kFile, kStdoutAndFile };

// Selects the destination. For kFile and kStdoutAndFile, `file_fd` is an open,
// writable descriptor that the logger takes over (and closes when replaced).
void SetLogDestination(LogDestination destination, int file_fd = -1);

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

// Test support: while alive, records every logged message (without prefix)
// in addition to the normal destinations.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some captured line contains `needle`.
  bool Contains(std::string_view needle) const;
  // Waits until a captured line contains `needle`, at most `timeout`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const;
  int Count(std::string_view needle) const;

  struct State;

 private:
  State* state_;
};

}  // namespace tessavox::base
