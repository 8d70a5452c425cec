#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tessavox::base {

// Where the process-wide logger writes. Until SetLogDestination is called,
// lines go to standard error.
//
// No caller waits on a destination: lines go into a queue bounded by bytes
// and by lines, which the logger's own thread ("tv-log") writes out, or the
// owner of a LogWriting in its place. When the queue is full the line is
// dropped, and once there is room again one line says how many were.
enum class LogDestination { kStderr, kStdout, kFile, kStdoutAndFile };

// Selects the destination for the lines logged from now on; those logged
// before still go where they were meant to. For kFile and kStdoutAndFile,
// `fileFd` is an open, writable descriptor that the logger takes over and
// closes once it is no longer the destination. With `filePath` the file is
// kept under LogFileCap: when it would pass the cap it is renamed to
// "<filePath>.1", replacing the older copy, and started afresh.
// Waits a short, bounded time for the earlier lines to be written.
void SetLogDestination(LogDestination destination, int fileFd = -1, std::string filePath = {});

// Opens (creating with mode 0600 when missing) `path` for appending.
Result<int> OpenLogFile(const std::string& path);

// The cap of the log file in bytes: small enough for a small board's disk,
// the rotated copy included.
inline constexpr std::int64_t kDefaultLogFileCap = 10 * 1024 * 1024;
// Changes the cap from the next line on; for tests.
void SetLogFileCap(std::int64_t bytes);

// Queues "YYYY/MM/DD HH:MM:SS " + message + "\n" and returns without waiting
// for any destination. Safe from any thread; lines never interleave, and the
// lines of one thread keep their order.
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Lets one thread that waits on descriptors anyway (the program's main
// thread, which takes the signals) write the lines out in place of the
// logger's own thread, which stands down meanwhile: a thread fewer in a
// process that runs for months. The owner waits on Fd() beside its other
// work and calls WriteDue() on that thread whenever Fd() is readable. No
// write waits on a destination: one that takes nothing keeps its lines,
// within the queue's bound, for the next batch, and the lines beyond the
// bound are dropped and counted as ever. Lines logged while the owner is
// busy elsewhere wait until it comes back, so it hands the lines back (by
// destroying its LogWriting) before work that may take long. FlushLog and
// SetLogDestination on the owner's thread write the lines themselves.
class LogWriting {
 public:
  // Fails while another owner holds the lines, or when the logger's own
  // thread does not stand down within a short bound (stuck in a write).
  static Result<std::unique_ptr<LogWriting>> Take();
  // The logger's own thread takes the lines back.
  ~LogWriting();
  LogWriting(const LogWriting&) = delete;
  LogWriting& operator=(const LogWriting&) = delete;

  // Readable when lines are due.
  int Fd() const { return fd_; }
  // Writes the lines that are due, without waiting.
  void WriteDue();

 private:
  explicit LogWriting(int fd) : fd_(fd) {}
  int fd_;
};

// Waits until every line logged before the call has been written, or until
// `deadline`, whichever comes first; true when all were written. For the end
// of the process: a stuck destination holds it up no longer than that.
// Normal exits flush by themselves with a short bound; std::_Exit does not.
bool FlushLog(std::chrono::steady_clock::time_point deadline);

// The prefix for a given local time, exposed for tests.
std::string LogPrefix(std::chrono::system_clock::time_point at);

// Receives every logged message (without prefix), in order, on the logging
// thread under the logger's queue lock: an observer must be quick and must
// not log. Used by the tests' log capture.
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void OnLogLine(std::string_view message) = 0;
};
void AddLogObserver(LogObserver* observer);
void RemoveLogObserver(LogObserver* observer);

}  // namespace tessavox::base
