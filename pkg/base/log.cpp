#include "pkg/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tessavox::base {

struct LogCapture::State {
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

namespace {

struct Logger {
  std::mutex mu;
  LogDestination destination = LogDestination::kStderr;
  int file_fd = -1;
  std::vector<LogCapture::State*> captures;
};

Logger& logger() {
  // Never destroyed: tasks that run until the process ends may still log.
  static Logger* instance = new Logger;
  return *instance;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log destination
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetLogDestination(LogDestination destination, int file_fd) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.file_fd >= 0 && l.file_fd != file_fd) ::close(l.file_fd);
  l.destination = destination;
  l.file_fd = file_fd;
}

Result<int> OpenLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return fd;
}

std::string LogPrefix(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line += message;
  line += '\n';
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  switch (l.destination) {
    case LogDestination::kStderr:
      writeAll(STDERR_FILENO, line);
      break;
    case LogDestination::kStdout:
      writeAll(STDOUT_FILENO, line);
      break;
    case LogDestination::kFile:
      writeAll(l.file_fd, line);
      break;
    case LogDestination::kStdoutAndFile:
      writeAll(STDOUT_FILENO, line);
      writeAll(l.file_fd, line);
      break;
  }
  for (LogCapture::State* c : l.captures) {
    std::lock_guard capture_lock(c->mu);
    c->lines.emplace_back(message);
    c->changed.notify_all();
  }
}

LogCapture::LogCapture() : state_(new State) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.captures.push_back(state_);
}

LogCapture::~LogCapture() {
  {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    std::erase(l.captures, state_);
  }
  delete state_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool LogCapture::Contains(std::string_view needle) const { return Count(needle) > 0; }

int LogCapture::Count(std::string_view needle) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(std::count_if(
      state_->lines.begin(), state_->lines.end(),
      [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const std::string& line) {
      return line.find(needle) != std::string::npos;
    });
  });
}

}  // namespace tessavox::base
