#include "pkg/base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/format.h"

// The logger sits below pkg/task, so it waits with the standard library's
// own condition variables.
namespace tessavox::base {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Minutes of ordinary lines behind a reader that has stalled.
constexpr std::size_t kQueueBytes = 1024 * 1024;
constexpr std::size_t kQueueLines = 4096;
// Longer messages are cut, so that every line fits into an empty queue.
constexpr std::size_t kMessageMax = 16 * 1024;  // code points
// How long a change of destination, and a normal exit, wait for the lines
// logged before them.
constexpr auto kSwitchPatience = 250ms;
constexpr auto kExitPatience = 250ms;
// While lines keep coming (a meter line every 100 ms) the writer takes them
// this often, each batch in one write per destination, instead of waking for
// every line; the first line after a quiet spell is written at once.
constexpr auto kBatchInterval = 250ms;

struct Sinks {
  LogDestination destination = LogDestination::kStderr;
  int fileFd = -1;
  std::string filePath;
};

// A line, or a change of destination in its place among the lines.
struct Entry {
  std::string line;
  std::optional<Sinks> switchTo;
};

// What a queued line costs besides its text: its record and the heap's
// bookkeeping.
constexpr std::size_t kEntryOverhead = sizeof(Entry) + 16;

// Writes all of `data` unless the descriptor fails; returns what it wrote.
std::size_t writeAll(int fd, std::string_view data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // someone made the descriptor non-blocking
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    break;  // nowhere left to report a failing log destination
  }
  return written;
}

class Logger {
 public:
  Logger() {
    // The writer must never take SIGINT or SIGTERM, whose default would end
    // the process: it starts with every signal blocked.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread writer([this] { run(); });
    ::pthread_setname_np(writer.native_handle(), "tv-log");
    // Runs until the process ends: it may be stuck in a write nobody takes.
    writer.detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::atexit([] { (void)FlushLog(Clock::now() + kExitPatience); });
  }

  void Log(std::string_view message) {
    const std::string text = EscapeControls(Shorten(message, kMessageMax));
    std::string line = LogPrefix(std::chrono::system_clock::now());
    line += text;
    line += '\n';
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      for (LogObserver* observer : observers_) observer->OnLogLine(text);
      queueDropNoticeLocked();
      if (!queueLineLocked(std::move(line))) ++dropped_;
      // A writer between batches comes at its time, unless the queue fills.
      const bool filling = queuedLines_ > kQueueLines / 2 || queuedBytes_ > kQueueBytes / 2;
      if (filling) hurry_ = true;
      wake = !batching_ || filling;
    }
    if (wake) work_.notify_one();
  }

  void Switch(Sinks sinks) {
    {
      std::lock_guard lock(mu_);
      // The lines it counts were meant for the old destination.
      queueDropNoticeLocked();
      queue_.push_back(Entry{.line = {}, .switchTo = std::move(sinks)});
      ++queued_;
    }
    (void)Flush(Clock::now() + kSwitchPatience);
  }

  bool Flush(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = queued_;
    if (done_ >= target) return true;
    hurry_ = true;
    work_.notify_one();
    return written_.wait_until(lock, deadline, [&] { return done_ >= target; });
  }

  void SetFileCap(std::int64_t bytes) { fileCap_.store(bytes, std::memory_order_relaxed); }

  void AddObserver(LogObserver* observer) {
    std::lock_guard lock(mu_);
    observers_.push_back(observer);
  }

  void RemoveObserver(LogObserver* observer) {
    std::lock_guard lock(mu_);
    std::erase(observers_, observer);
  }

 private:
  static std::size_t costOf(const std::string& line) { return line.size() + kEntryOverhead; }

  bool queueLineLocked(std::string line) {
    const std::size_t cost = costOf(line);
    if (queuedLines_ + 1 > kQueueLines || queuedBytes_ + cost > kQueueBytes) return false;
    queuedBytes_ += cost;
    ++queuedLines_;
    ++queued_;
    queue_.push_back(Entry{.line = std::move(line), .switchTo = std::nullopt});
    return true;
  }

  void queueDropNoticeLocked() {
    if (dropped_ == 0) return;
    std::string notice = LogPrefix(std::chrono::system_clock::now());
    notice += fmt::format("{} log lines dropped\n", dropped_);
    if (queueLineLocked(std::move(notice))) dropped_ = 0;
  }

  void run() {
    std::string text;  // the batch's lines for one set of destinations
    for (;;) {
      std::deque<Entry> batch;
      {
        std::unique_lock lock(mu_);
        if (batching_) {
          // Callers do not wake the writer meanwhile.
          work_.wait_for(lock, kBatchInterval, [&] { return hurry_; });
        }
        // Quiet since the last batch: the next line wakes the writer.
        batching_ = !queue_.empty();
        work_.wait(lock, [&] { return !queue_.empty(); });
        batching_ = true;
        hurry_ = false;
        batch.swap(queue_);
      }
      std::size_t bytes = 0;
      std::size_t lines = 0;
      for (Entry& entry : batch) {
        if (entry.switchTo) {
          writeText(text);
          text.clear();
          apply(std::move(*entry.switchTo));
          continue;
        }
        text += entry.line;
        bytes += costOf(entry.line);
        ++lines;
      }
      writeText(text);
      text.clear();
      if (text.capacity() > kQueueBytes / 16) text.shrink_to_fit();
      {
        std::lock_guard lock(mu_);
        // Lines in hand count until they are written: the bound holds for
        // a writer stuck in the middle of a batch too.
        queuedBytes_ -= bytes;
        queuedLines_ -= lines;
        done_ += batch.size();
        queueDropNoticeLocked();
      }
      written_.notify_all();
    }
  }

  void apply(Sinks next) {
    if (sinks_.fileFd >= 0 && sinks_.fileFd != next.fileFd) ::close(sinks_.fileFd);
    sinks_ = std::move(next);
    fileSize_ = 0;
    struct stat st {};
    if (sinks_.fileFd >= 0 && ::fstat(sinks_.fileFd, &st) == 0) fileSize_ = st.st_size;
  }

  // Whole lines.
  void writeText(std::string_view text) {
    if (text.empty()) return;
    switch (sinks_.destination) {
      case LogDestination::kStderr:
        writeAll(STDERR_FILENO, text);
        break;
      case LogDestination::kStdout:
        writeAll(STDOUT_FILENO, text);
        break;
      case LogDestination::kFile:
        writeFile(text);
        break;
      case LogDestination::kStdoutAndFile:
        writeAll(STDOUT_FILENO, text);
        writeFile(text);
        break;
    }
  }

  // Whole lines, each judged against the cap as it would land in the file.
  void writeFile(std::string_view text) {
    if (sinks_.fileFd < 0) return;
    const std::int64_t cap = fileCap_.load(std::memory_order_relaxed);
    std::size_t from = 0;  // the start of what is not written yet
    std::int64_t size = fileSize_;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t newline = text.find('\n', at);
      const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
      const auto line = static_cast<std::int64_t>(end - at);
      if (!sinks_.filePath.empty() && size > 0 && size + line > cap) {
        fileSize_ +=
            static_cast<std::int64_t>(writeAll(sinks_.fileFd, text.substr(from, at - from)));
        rotate();
        size = fileSize_;
        from = at;
      }
      size += line;
      at = end;
    }
    fileSize_ += static_cast<std::int64_t>(writeAll(sinks_.fileFd, text.substr(from)));
  }

  // The file becomes "<path>.1" and the path starts afresh.
  void rotate() {
    const std::string& path = sinks_.filePath;
    std::optional<Error> failed;
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) {
      failed = Error(fmt::format("rename {}: {}", path, std::strerror(errno)));
    } else if (Result<int> fresh = OpenLogFile(path)) {
      ::close(sinks_.fileFd);
      sinks_.fileFd = *fresh;
      fileSize_ = 0;
      return;
    } else {
      failed = fresh.error();
    }
    // Without a fresh file the cap still holds: this one starts again.
    (void)::ftruncate(sinks_.fileFd, 0);
    fileSize_ = 0;
    const std::string line = LogPrefix(std::chrono::system_clock::now()) +
                             fmt::format("Log file rotation failed: {}\n", failed->Message());
    fileSize_ += static_cast<std::int64_t>(writeAll(sinks_.fileFd, line));
  }

  std::mutex mu_;                    // guards every field down to observers_
  std::condition_variable work_;     // lines to write
  std::condition_variable written_;  // done_ moved on
  std::deque<Entry> queue_;
  std::size_t queuedBytes_ = 0;  // of lines queued or in the writer's hand
  std::size_t queuedLines_ = 0;
  std::uint64_t queued_ = 0;  // entries ever queued
  std::uint64_t done_ = 0;    // entries ever written or applied
  std::int64_t dropped_ = 0;  // lines dropped since the last notice
  // The writer takes the next batch at its interval, not at each line.
  bool batching_ = false;
  bool hurry_ = false;  // a flush or a filling queue wants the batch now
  std::vector<LogObserver*> observers_;

  std::atomic<std::int64_t> fileCap_{kDefaultLogFileCap};

  // The writer's own.
  Sinks sinks_;
  std::int64_t fileSize_ = 0;
};

Logger& processLogger() {
  // Never destroyed: tasks that run until the process ends may still log.
  static Logger* instance = new Logger;
  return *instance;
}

// The writer exists before main: a test that counts the threads a component
// starts never sees it appear.
[[maybe_unused]] Logger& startedEarly = processLogger();

}  // namespace

void SetLogDestination(LogDestination destination, int fileFd, std::string filePath) {
  processLogger().Switch(
      Sinks{.destination = destination, .fileFd = fileFd, .filePath = std::move(filePath)});
}

Result<int> OpenLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return fd;
}

void SetLogFileCap(std::int64_t bytes) { processLogger().SetFileCap(bytes); }

std::string LogPrefix(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void LogLine(std::string_view message) { processLogger().Log(message); }

bool FlushLog(std::chrono::steady_clock::time_point deadline) {
  return processLogger().Flush(deadline);
}

void AddLogObserver(LogObserver* observer) { processLogger().AddObserver(observer); }

void RemoveLogObserver(LogObserver* observer) { processLogger().RemoveObserver(observer); }

}  // namespace tessavox::base
