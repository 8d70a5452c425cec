#include "pkg/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "pkg/base/format.h"

namespace tessavox::base {

namespace {

struct Logger {
  std::mutex mu;
  LogDestination destination = LogDestination::kStderr;
  int fileFd = -1;
  std::vector<LogObserver*> observers;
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

void SetLogDestination(LogDestination destination, int fileFd) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.fileFd >= 0 && l.fileFd != fileFd) ::close(l.fileFd);
  l.destination = destination;
  l.fileFd = fileFd;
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
  // Values from the server (titles, names) travel inside messages: one line
  // per message, whatever they hold.
  const std::string text = EscapeControls(message);
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line += text;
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
      writeAll(l.fileFd, line);
      break;
    case LogDestination::kStdoutAndFile:
      writeAll(STDOUT_FILENO, line);
      writeAll(l.fileFd, line);
      break;
  }
  for (LogObserver* observer : l.observers) observer->OnLogLine(text);
}

void AddLogObserver(LogObserver* observer) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.observers.push_back(observer);
}

void RemoveLogObserver(LogObserver* observer) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  std::erase(l.observers, observer);
}

}  // namespace tessavox::base
