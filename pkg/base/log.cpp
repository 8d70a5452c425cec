#include "pkg/base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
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

using Lines = std::deque<Entry>::const_iterator;

// Writes the lines of [first, last), none of them a change of destination,
// in as few calls as it can and without copying them, unless the descriptor
// fails; returns what it wrote.
std::size_t writeAllLines(int fd, Lines first, Lines last) {
  constexpr std::size_t kAtOnce = 64;
  std::size_t written = 0;
  while (first != last) {
    std::array<iovec, kAtOnce> parts{};
    std::size_t n = 0;
    for (Lines it = first; it != last && n < kAtOnce; ++it, ++n) {
      parts[n] = iovec{.iov_base = const_cast<char*>(it->line.data()), .iov_len = it->line.size()};
    }
    const ssize_t w = ::writev(fd, parts.data(), static_cast<int>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // someone made the descriptor non-blocking
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return written;  // nowhere left to report a failing log destination
    }
    if (w == 0) return written;
    written += static_cast<std::size_t>(w);
    auto left = static_cast<std::size_t>(w);
    while (first != last && left >= first->line.size()) {
      left -= first->line.size();
      ++first;
    }
    if (left > 0) {  // a line cut short: the rest of it on its own
      const std::string_view rest = std::string_view(first->line).substr(left);
      const std::size_t more = writeAll(fd, rest);
      written += more;
      if (more < rest.size()) return written;
      ++first;
    }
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
      auto run = batch.begin();  // the lines since the last change of destination
      for (auto it = batch.begin(); it != batch.end(); ++it) {
        if (it->switchTo) {
          writeLines(run, it);
          apply(std::move(*it->switchTo));
          run = std::next(it);
          continue;
        }
        bytes += costOf(it->line);
        ++lines;
      }
      writeLines(run, batch.end());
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

  void writeLines(Lines first, Lines last) {
    if (first == last) return;
    switch (sinks_.destination) {
      case LogDestination::kStderr:
        writeAllLines(STDERR_FILENO, first, last);
        break;
      case LogDestination::kStdout:
        writeAllLines(STDOUT_FILENO, first, last);
        break;
      case LogDestination::kFile:
        writeFile(first, last);
        break;
      case LogDestination::kStdoutAndFile:
        writeAllLines(STDOUT_FILENO, first, last);
        writeFile(first, last);
        break;
    }
  }

  // Each line judged against the cap as it would land in the file.
  void writeFile(Lines first, Lines last) {
    if (sinks_.fileFd < 0) return;
    const std::int64_t cap = fileCap_.load(std::memory_order_relaxed);
    Lines from = first;  // the first line not written yet
    std::int64_t size = fileSize_;
    for (Lines at = first; at != last; ++at) {
      const auto line = static_cast<std::int64_t>(at->line.size());
      if (!sinks_.filePath.empty() && size > 0 && size + line > cap) {
        fileSize_ += static_cast<std::int64_t>(writeAllLines(sinks_.fileFd, from, at));
        rotate();
        size = fileSize_;
        from = at;
      }
      size += line;
    }
    fileSize_ += static_cast<std::int64_t>(writeAllLines(sinks_.fileFd, from, last));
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
