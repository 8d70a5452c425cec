#include "pkg/base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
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

// One place the lines go, and how to write it without waiting.
struct Outlet {
  enum class Way {
    kWrite,  // a disk file, or a descriptor that is non-blocking already
    kSend,   // a socket: each send says it must not wait
    kGated,  // no descriptor of our own: a line only after poll says room
  };
  int fd = -1;
  Way way = Way::kWrite;
  bool owned = false;  // a descriptor of our own, closed with the outlet

  void close() {
    if (owned) ::close(fd);
    *this = Outlet{};
  }
};

// An outlet for `fd` whose writes never wait on a reader. A pipe or a
// terminal gets a descriptor of its own, opened non-blocking: setting the
// flag on the shared one would change it for the shell and for every other
// process that writes there.
Outlet outletFor(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return Outlet{.fd = fd};
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Outlet{.fd = fd};
  if (S_ISSOCK(st.st_mode)) return Outlet{.fd = fd, .way = Outlet::Way::kSend};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return Outlet{.fd = fd};
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  const int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                           (flags >= 0 ? (flags & O_APPEND) : 0));
  if (own >= 0) return Outlet{.fd = own, .owned = true};
  return Outlet{.fd = fd, .way = Outlet::Way::kGated};  // e.g. no /proc
}

ssize_t writeSome(const Outlet& out, iovec* parts, std::size_t n) {
  switch (out.way) {
    case Outlet::Way::kWrite:
      return ::writev(out.fd, parts, static_cast<int>(n));
    case Outlet::Way::kSend: {
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = n;
      return ::sendmsg(out.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    case Outlet::Way::kGated: {
      pollfd p{.fd = out.fd, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, 0) == 0) {
        errno = EAGAIN;
        return -1;
      }
      // Room for one atomic write at least: no more than that.
      std::size_t total = 0;
      std::size_t used = 0;
      while (used < n && total < PIPE_BUF) {
        parts[used].iov_len = std::min(parts[used].iov_len, PIPE_BUF - total);
        total += parts[used].iov_len;
        ++used;
      }
      return ::writev(out.fd, parts, static_cast<int>(used));
    }
  }
  return -1;
}

// Waits until `fd` takes more or fails, at most until `deadline`.
void waitWritable(int fd, std::optional<Clock::time_point> deadline = std::nullopt) {
  int timeoutMs = -1;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    timeoutMs = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  (void)::poll(&p, 1, timeoutMs);
}

// SIGTTOU blocked on the calling thread while it lives: a background
// process writing to its terminal goes on instead of being stopped.
class TerminalStopBlocked {
 public:
  TerminalStopBlocked() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &stop, &previous_);
  }
  ~TerminalStopBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminalStopBlocked(const TerminalStopBlocked&) = delete;
  TerminalStopBlocked& operator=(const TerminalStopBlocked&) = delete;

 private:
  sigset_t previous_;
};

// A place in the writer's lines: an entry and the bytes of it written.
struct Cursor {
  std::size_t entry = 0;
  std::size_t offset = 0;
};

class Logger {
 public:
  Logger() : errOut_(outletFor(STDERR_FILENO)), outOut_(outletFor(STDOUT_FILENO)) {
    std::lock_guard lock(mu_);
    startWriterLocked();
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
      wake = wakeLocked(!batching_ || filling);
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
    if (ownerFd_ >= 0 && owner_ == std::this_thread::get_id()) {
      lock.unlock();
      return writeOwnedUntil(target, deadline);
    }
    if (wakeLocked(true)) work_.notify_one();
    return written_.wait_until(lock, deadline, [&] { return done_ >= target; });
  }

  Status Take(int timerFd) {
    std::unique_lock lock(mu_);
    if (ownerFd_ >= 0) return Fail("the log lines have an owner already");
    standDown_ = true;
    work_.notify_one();
    const bool stood = written_.wait_for(lock, kSwitchPatience, [&] { return !writerRunning_; });
    if (!stood) {
      standDown_ = false;
      return Fail("the log writer is busy writing");
    }
    // It has returned; only its end is left.
    if (writer_.joinable()) writer_.join();
    standDown_ = false;
    ownerFd_ = timerFd;
    owner_ = std::this_thread::get_id();
    ownerWoken_ = false;
    (void)wakeLocked(!queue_.empty() || !inHand_.empty());
    return {};
  }

  void GiveBack() {
    std::lock_guard lock(mu_);
    ownerFd_ = -1;
    owner_ = {};
    startWriterLocked();
  }

  void WriteDue(int timerFd) {
    std::uint64_t expirations = 0;
    (void)::read(timerFd, &expirations, sizeof expirations);
    {
      std::lock_guard lock(mu_);
      ownerWoken_ = false;
      if (queue_.empty() && inHand_.empty()) {
        // Quiet since the last batch: the next line wakes the owner.
        batching_ = false;
        return;
      }
      batching_ = true;
      hurry_ = false;
      takeQueueLocked();
    }
    (void)writeInHand(false);
    std::lock_guard lock(mu_);
    settleLocked();
    written_.notify_all();
    // Lines that a destination did not take are tried again at the next
    // batch, as the lines that came meanwhile are.
    armOwnerLocked(hurry_ ? Clock::duration::zero() : Clock::duration(kBatchInterval));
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

  // Asks the writer, when `due`, to take the lines now; true when the
  // logger's own thread is to be notified once the lock is given up.
  bool wakeLocked(bool due) {
    if (!due) return false;
    if (ownerFd_ >= 0) {
      if (!ownerWoken_) armOwnerLocked(Clock::duration::zero());
      ownerWoken_ = true;
      return false;
    }
    // Not while an owner waits for the writer to stand down.
    if (!writerRunning_ && !standDown_) startWriterLocked();
    return true;
  }

  void armOwnerLocked(Clock::duration after) {
    // Zero would disarm the timer: a nanosecond is now.
    const auto ns = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(after).count(), 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    (void)::timerfd_settime(ownerFd_, 0, &spec, nullptr);
  }

  void startWriterLocked() {
    // The writer must never take SIGINT or SIGTERM, whose default would end
    // the process, nor be stopped by its terminal: it starts with every
    // signal blocked.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      writer_ = std::thread([this] { run(); });
      ::pthread_setname_np(writer_.native_handle(), "tv-log");
      writerRunning_ = true;
    } catch (const std::system_error&) {
      // The lines wait in the queue; the next line tries again.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void takeQueueLocked() {
    if (inHand_.empty()) {
      inHand_.swap(queue_);
      return;
    }
    std::move(queue_.begin(), queue_.end(), std::back_inserter(inHand_));
    queue_.clear();
  }

  // Lets go of the entries that every destination has taken. Lines in hand
  // count until then: the bound holds for a destination that takes nothing
  // too.
  void settleLocked() {
    const std::size_t taken = std::min(streamAt_.entry, fileAt_.entry);
    for (std::size_t i = 0; i < taken; ++i) {
      const Entry& entry = inHand_.front();
      if (!entry.switchTo) {
        queuedBytes_ -= costOf(entry.line);
        --queuedLines_;
      }
      inHand_.pop_front();
    }
    streamAt_.entry -= taken;
    fileAt_.entry -= taken;
    runStart_ -= std::min(runStart_, taken);
    done_ += taken;
    queueDropNoticeLocked();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (batching_) {
        // Callers do not wake the writer meanwhile.
        work_.wait_for(lock, kBatchInterval, [&] { return hurry_ || standDown_; });
      }
      // Quiet since the last batch: the next line wakes the writer.
      batching_ = !queue_.empty();
      work_.wait(lock, [&] { return !queue_.empty() || !inHand_.empty() || standDown_; });
      if (standDown_) {
        writerRunning_ = false;
        written_.notify_all();
        return;
      }
      batching_ = true;
      hurry_ = false;
      takeQueueLocked();
      lock.unlock();
      (void)writeInHand(true);
      lock.lock();
      settleLocked();
      written_.notify_all();
    }
  }

  // The owner's flush: it writes until the lines are out or the deadline
  // passes, waiting on nothing but the destination that holds them up.
  bool writeOwnedUntil(std::uint64_t target, Clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        takeQueueLocked();
      }
      const int stuck = writeInHand(false);
      std::lock_guard lock(mu_);
      settleLocked();
      written_.notify_all();
      if (done_ >= target) return true;
      if (Clock::now() >= deadline) {
        armOwnerLocked(Clock::duration::zero());
        return false;
      }
      waitWritable(stuck, deadline);
    }
  }

  const Outlet* streamOutlet() const {
    switch (sinks_.destination) {
      case LogDestination::kStderr:
        return &errOut_;
      case LogDestination::kStdout:
      case LogDestination::kStdoutAndFile:
        return &outOut_;
      case LogDestination::kFile:
        return nullptr;
    }
    return nullptr;
  }

  bool toFile() const {
    return sinks_.destination == LogDestination::kFile ||
           sinks_.destination == LogDestination::kStdoutAndFile;
  }

  // Writes the lines in hand to every destination, and applies each change
  // of destination once all of them have taken the lines before it. Unless
  // `mayWait`, stops where a destination would make it wait and returns that
  // destination's descriptor; -1 when all is written.
  int writeInHand(bool mayWait) {
    const TerminalStopBlocked terminal;
    for (;;) {
      std::size_t end = runStart_;
      while (end < inHand_.size() && !inHand_[end].switchTo) ++end;
      int stuck = -1;
      if (const Outlet* stream = streamOutlet()) {
        if (!writeRun(*stream, streamAt_, end, mayWait, nullptr)) stuck = stream->fd;
      } else {
        streamAt_ = Cursor{.entry = end};
      }
      if (toFile()) {
        if (!writeFileRun(end, mayWait) && stuck < 0) stuck = fileOut_.fd;
      } else {
        fileAt_ = Cursor{.entry = end};
      }
      if (stuck >= 0 || end == inHand_.size()) return stuck;
      apply(std::move(*inHand_[end].switchTo));
      runStart_ = end + 1;
      streamAt_ = fileAt_ = Cursor{.entry = runStart_};
    }
  }

  // Writes the lines from `at` up to entry `end` in as few calls as it can
  // and without copying them, and moves `at` past what was written (adding
  // that to `*written`). False when `out` would make it wait and `mayWait`
  // is off. A failing descriptor is given up on: nowhere is left to report
  // it.
  bool writeRun(const Outlet& out, Cursor& at, std::size_t end, bool mayWait,
                std::int64_t* written) {
    constexpr std::size_t kAtOnce = 64;
    while (at.entry < end) {
      std::array<iovec, kAtOnce> parts{};
      std::size_t n = 0;
      for (std::size_t i = at.entry; i < end && n < kAtOnce; ++i, ++n) {
        const std::string& line = inHand_[i].line;
        const std::size_t skip = i == at.entry ? at.offset : 0;
        parts[n] =
            iovec{.iov_base = const_cast<char*>(line.data()) + skip, .iov_len = line.size() - skip};
      }
      const ssize_t w = writeSome(out, parts.data(), n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        if (!mayWait) return false;
        waitWritable(out.fd);
        continue;
      }
      if (w <= 0) {
        at = Cursor{.entry = end};
        return true;
      }
      if (written != nullptr) *written += w;
      advance(at, static_cast<std::size_t>(w));
    }
    return true;
  }

  void advance(Cursor& at, std::size_t bytes) const {
    while (bytes > 0) {
      const std::size_t left = inHand_[at.entry].line.size() - at.offset;
      if (bytes < left) {
        at.offset += bytes;
        return;
      }
      bytes -= left;
      at = Cursor{.entry = at.entry + 1};
    }
  }

  // The file's lines up to entry `end`, each judged against the cap as it
  // would land in the file.
  bool writeFileRun(std::size_t end, bool mayWait) {
    if (fileOut_.fd < 0) {
      fileAt_ = Cursor{.entry = end};
      return true;
    }
    const std::int64_t cap = fileCap_.load(std::memory_order_relaxed);
    const auto passesCap = [&](std::int64_t size, std::size_t line) {
      return !sinks_.filePath.empty() && size > 0 && size + static_cast<std::int64_t>(line) > cap;
    };
    while (fileAt_.entry < end) {
      if (fileAt_.offset == 0 && passesCap(fileSize_, inHand_[fileAt_.entry].line.size())) {
        rotate();
      }
      // The lines that fit before the next rotation.
      std::size_t stop = fileAt_.entry + 1;
      std::int64_t size = fileSize_ + static_cast<std::int64_t>(inHand_[fileAt_.entry].line.size() -
                                                                fileAt_.offset);
      while (stop < end && !passesCap(size, inHand_[stop].line.size())) {
        size += static_cast<std::int64_t>(inHand_[stop].line.size());
        ++stop;
      }
      if (!writeRun(fileOut_, fileAt_, stop, mayWait, &fileSize_)) return false;
    }
    return true;
  }

  void apply(Sinks next) {
    if (sinks_.fileFd >= 0 && sinks_.fileFd != next.fileFd) {
      fileOut_.close();
      ::close(sinks_.fileFd);
    }
    const bool sameFile = sinks_.fileFd == next.fileFd && next.fileFd >= 0;
    sinks_ = std::move(next);
    if (!sameFile) fileOut_ = outletFor(sinks_.fileFd);
    fileSize_ = 0;
    struct stat st {};
    if (sinks_.fileFd >= 0 && ::fstat(sinks_.fileFd, &st) == 0) fileSize_ = st.st_size;
  }

  // The file becomes "<path>.1" and the path starts afresh.
  void rotate() {
    const std::string& path = sinks_.filePath;
    std::optional<Error> failed;
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) {
      failed = Error(fmt::format("rename {}: {}", path, std::strerror(errno)));
    } else if (Result<int> fresh = OpenLogFile(path)) {
      fileOut_.close();
      ::close(sinks_.fileFd);
      sinks_.fileFd = *fresh;
      fileOut_ = outletFor(sinks_.fileFd);
      fileSize_ = 0;
      return;
    } else {
      failed = fresh.error();
    }
    // Without a fresh file the cap still holds: this one starts again.
    (void)::ftruncate(sinks_.fileFd, 0);
    fileSize_ = 0;
    std::string line = LogPrefix(std::chrono::system_clock::now()) +
                       fmt::format("Log file rotation failed: {}\n", failed->Message());
    iovec part{.iov_base = line.data(), .iov_len = line.size()};
    fileSize_ += std::max<ssize_t>(writeSome(fileOut_, &part, 1), 0);
  }

  std::mutex mu_;                    // guards every field down to observers_
  std::condition_variable work_;     // lines to write, or the writer to stand down
  std::condition_variable written_;  // done_ moved on, or the writer stood down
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
  // The logger's own writer, which runs while no owner writes (until the
  // process ends: it may be stuck in a write nobody takes).
  std::thread writer_;
  bool writerRunning_ = false;
  bool standDown_ = false;  // an owner waits for the writer to return
  // The owner's timer, -1 while there is none, and its thread.
  int ownerFd_ = -1;
  std::thread::id owner_;
  bool ownerWoken_ = false;  // its timer is set to now

  std::atomic<std::int64_t> fileCap_{kDefaultLogFileCap};

  // The writer's own, handed between the logger's thread and an owner
  // through mu_.
  std::deque<Entry> inHand_;  // taken from the queue, not yet written everywhere
  std::size_t runStart_ = 0;  // the first entry since the last change of destination
  Cursor streamAt_;           // what standard output or error has taken
  Cursor fileAt_;             // what the file has taken
  Sinks sinks_;
  Outlet fileOut_;
  std::int64_t fileSize_ = 0;
  const Outlet errOut_;
  const Outlet outOut_;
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

Result<std::unique_ptr<LogWriting>> LogWriting::Take() {
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) return Fail(fmt::format("timerfd: {}", std::strerror(errno)));
  if (Status taken = processLogger().Take(timer); !taken) {
    ::close(timer);
    return Fail("take the log lines", taken.error());
  }
  return std::unique_ptr<LogWriting>(new LogWriting(timer));
}

LogWriting::~LogWriting() {
  processLogger().GiveBack();
  ::close(fd_);
}

void LogWriting::WriteDue() { processLogger().WriteDue(fd_); }

void AddLogObserver(LogObserver* observer) { processLogger().AddObserver(observer); }

void RemoveLogObserver(LogObserver* observer) { processLogger().RemoveObserver(observer); }

}  // namespace tessavox::base
