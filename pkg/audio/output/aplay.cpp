#include "pkg/audio/output/aplay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "pkg/base/format.h"
#include "pkg/base/log.h"

extern char** environ;

namespace tessavox::output {

namespace detail {

namespace {

base::Error sysError(std::string_view op, int err) {
  return base::Error(fmt::format("{}: {}", op, strerrordesc_np(err)));
}

// A write into a pipe whose reader has gone raises SIGPIPE, which must not
// end the player: the signal is held back for the writing thread and
// consumed when the write fails with EPIPE.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldMask_);
  }
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void ConsumeRaised() {
    if (wasPending_) return;
    const timespec zero{};
    while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipeSet_;
  sigset_t oldMask_;
  bool wasPending_ = false;
};

}  // namespace

// The write end of the child's input. Writes wait in poll() beside an eventfd
// so that Close can end a write blocked on a full pipe; the descriptor itself
// is closed only once no write uses it, so its number is never reused under
// a running write.
class AplayPipe {
 public:
  AplayPipe(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  ~AplayPipe() {
    if (fd_ >= 0) ::close(fd_);
    ::close(wakeFd_);
  }
  AplayPipe(const AplayPipe&) = delete;
  AplayPipe& operator=(const AplayPipe&) = delete;

  // All bytes in one run: overlapping calls never mix their bytes.
  base::Status WriteAll(std::span<const std::byte> bytes) {
    std::lock_guard run(writeMu_);
    int fd = -1;
    {
      std::lock_guard lock(stateMu_);
      if (closed_) return base::Fail(errClosed());
      ++writers_;
      fd = fd_;
    }
    base::Status result = writeLoop(fd, bytes);
    std::lock_guard lock(stateMu_);
    if (--writers_ == 0 && closed_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return result;
  }

  // Gives the child the end of its input (at once, or when the running write
  // has ended) and ends a write that waits for room.
  base::Status Close() {
    std::lock_guard lock(stateMu_);
    if (closed_) return {};
    closed_ = true;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    if (writers_ > 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc < 0) return base::Fail(sysError("close |1", errno));
    return {};
  }

 private:
  static base::Error errClosed() { return base::Error("write |1: file already closed"); }

  base::Status writeLoop(int fd, std::span<const std::byte> bytes) {
    SigpipeGuard sigpipe;
    while (!bytes.empty()) {
      {
        std::lock_guard lock(stateMu_);
        if (closed_) return base::Fail(errClosed());
      }
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      const int err = n < 0 ? errno : EIO;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Fail(sysError("poll", errno));
        continue;
      }
      if (err == EPIPE) sigpipe.ConsumeRaised();
      return base::Fail(sysError("write |1", err));
    }
    return {};
  }

  std::mutex writeMu_;  // held for one whole WriteAll
  std::mutex stateMu_;
  int fd_;  // guarded by stateMu_
  const int wakeFd_;
  bool closed_ = false;  // guarded by stateMu_
  int writers_ = 0;      // guarded by stateMu_
};

// A running `aplay` and the task that copies its standard error to the log.
class AplayChild {
 public:
  AplayChild(pid_t pid, int stderrFd)
      : pid_(pid), stderrTask_("tv-aplay-err", [stderrFd] { copyStderr(stderrFd); }) {}
  AplayChild(const AplayChild&) = delete;
  AplayChild& operator=(const AplayChild&) = delete;

  // Until the child exits; an error for a non-zero status or a signal.
  base::Status Wait() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    const int err = errno;
    // Its standard error ends with the child.
    stderrTask_.Join();
    if (r < 0) return base::Fail(sysError("wait", err));
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return {};
      return base::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
      std::string name = sigdescr_np(WTERMSIG(status)) ? sigdescr_np(WTERMSIG(status)) : "unknown";
      if (!name.empty())
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
      return base::Fail(fmt::format("signal: {}", name));
    }
    return base::Fail(fmt::format("wait status {}", status));
  }

 private:
  static void copyStderr(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view text(buf, static_cast<std::size_t>(n));
      // The logger ends every line itself.
      if (text.ends_with('\n')) text.remove_suffix(1);
      // A line that cannot be logged (no memory) is dropped; the reading goes
      // on, or the child would block on a full pipe.
      try {
        base::Logf("aplay: {}", text);
      } catch (...) {
      }
    }
    ::close(fd);
  }

  const pid_t pid_;
  task::Task stderrTask_;
};

namespace {

struct Spawned {
  std::unique_ptr<AplayChild> child;
  std::shared_ptr<AplayPipe> stdinPipe;
};

base::Result<Spawned> spawnAplay(const std::vector<std::string>& args) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) < 0) {
    const base::Error cause = sysError("pipe", errno);
    return base::Fail(
        base::Error(fmt::format("failed to open aplay stdin pipe: {}", cause), cause));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0 || ::fcntl(in[1], F_SETFL, O_NONBLOCK) < 0) {
    const base::Error cause = sysError(wake < 0 ? "eventfd" : "fcntl", errno);
    ::close(in[0]);
    ::close(in[1]);
    if (wake >= 0) ::close(wake);
    return base::Fail(
        base::Error(fmt::format("failed to open aplay stdin pipe: {}", cause), cause));
  }
  auto stdinPipe = std::make_shared<AplayPipe>(in[1], wake);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) < 0) {
    const base::Error cause = sysError("pipe", errno);
    ::close(in[0]);
    return base::Fail(
        base::Error(fmt::format("failed to open aplay stderr pipe: {}", cause), cause));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors that other code opened without close-on-exec (a library's
  // sockets) must not keep a connection open for as long as aplay lives.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever the player's threads have set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  static char program[] = "aplay";
  argv.push_back(program);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    const base::Error cause = sysError("exec \"aplay\"", rc);
    return base::Fail(base::Error(fmt::format("failed to start aplay: {}", cause), cause));
  }
  return Spawned{std::make_unique<AplayChild>(pid, err[0]), std::move(stdinPipe)};
}

}  // namespace

}  // namespace detail

namespace {
// A child that died under a Write is replaced at most this often.
constexpr auto kRestartInterval = std::chrono::seconds(1);
}  // namespace

base::Result<std::string> aplayFormatArg(int32_t bitDepth) {
  switch (bitDepth) {
    case 16:
      return "S16_LE";
    case 24:
      return "S24_3LE";
    case 32:
      return "S32_LE";
    default:
      return base::Fail(unsupportedBitDepth(bitDepth));
  }
}

std::vector<std::string> aplayArgs(const std::string& formatArg, int32_t sampleRate,
                                   int32_t channels, const std::string& deviceName) {
  std::vector<std::string> args = {
      "-f", formatArg, "-c", std::to_string(channels), "-r", std::to_string(sampleRate),
      "-t", "raw",     "-q"};
  if (!deviceName.empty()) {
    args.push_back("-D");
    args.push_back(deviceName);
  }
  return args;
}

Aplay::Aplay(std::string deviceName) : deviceName_(std::move(deviceName)) {}

Aplay::~Aplay() {
  (void)Close();
  std::lock_guard lock(mu_);
  // Each reaper ends with its child, which has closed its input already.
  reapers_.clear();
}

std::unique_ptr<Output> NewAplay(std::string deviceName) {
  return std::make_unique<Aplay>(std::move(deviceName));
}

base::Status Aplay::Open(int32_t sampleRate, int32_t channels, int32_t bitDepth) {
  return CatchAll("open aplay output", [&] { return openChild(sampleRate, channels, bitDepth); });
}

base::Status Aplay::openChild(int32_t sampleRate, int32_t channels, int32_t bitDepth) {
  Locked lock(*this);
  joinReapedLocked();
  lost_ = false;
  if (ready_) {
    if (sampleRate_ == sampleRate && channels_ == channels && bitDepth_ == bitDepth) {
      noteLocked("aplay output already initialized with same format, reusing process");
      return {};
    }
    if (auto closed = closeLocked(); !closed) {
      return base::Fail(base::Error(
          fmt::format("failed to close old aplay process: {}", closed.error()), closed.error()));
    }
  }
  auto formatArg = aplayFormatArg(bitDepth);
  if (!formatArg) return base::Fail(formatArg.error());
  sampleRate_ = sampleRate;
  channels_ = channels;
  bitDepth_ = bitDepth;
  if (auto started = startChildLocked(*formatArg); !started) return started;
  noteLocked(fmt::format(
      "Audio output initialized: device={} {}Hz/{}ch/{}-bit (aplay subprocess, format={})",
      deviceLabel(), sampleRate, channels, bitDepth, *formatArg));
  return {};
}

Aplay::Locked::~Locked() {
  std::vector<std::string> lines;
  lines.swap(sink_.pendingLog_);
  lock_.unlock();
  for (const std::string& line : lines) base::LogLine(line);
}

void Aplay::noteLocked(std::string line) { pendingLog_.push_back(std::move(line)); }

std::string Aplay::deviceLabel() const {
  return base::Quote(deviceName_.empty() ? "(aplay default)" : deviceName_);
}

base::Status Aplay::startChildLocked(const std::string& formatArg) {
  auto spawned = detail::spawnAplay(aplayArgs(formatArg, sampleRate_, channels_, deviceName_));
  if (!spawned) return base::Fail(spawned.error());
  cmd_ = std::move(spawned->child);
  stdin_ = std::move(spawned->stdinPipe);
  ready_ = true;
  return {};
}

bool Aplay::restartLostChildLocked() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextRestart_) return false;
  nextRestart_ = now + kRestartInterval;
  const std::string formatArg = *aplayFormatArg(bitDepth_);
  if (auto started = startChildLocked(formatArg); !started) {
    noteLocked(fmt::format("aplay process lost, restarting: {}", started.error()));
    return false;
  }
  lost_ = false;
  noteLocked(fmt::format("aplay process lost, restarted: device={} {}Hz/{}ch/{}-bit (format={})",
                         deviceLabel(), sampleRate_, channels_, bitDepth_, formatArg));
  return true;
}

void Aplay::startReaperLocked(std::unique_ptr<detail::AplayChild> child) {
  joinReapedLocked();
  auto reaper = std::make_unique<Reaper>();
  Reaper* r = reaper.get();
  r->task = task::Task("tv-aplay-reap",
                       [r, child = std::shared_ptr<detail::AplayChild>(std::move(child))] {
                         // Nothing may escape a task: an allocation failure in the report of the
                         // exit is of no use here either.
                         try {
                           (void)child->Wait();
                         } catch (...) {
                         }
                         r->done.store(true, std::memory_order_release);
                       });
  reapers_.push_back(std::move(reaper));
}

void Aplay::joinReapedLocked() {
  // A finished thread that nobody joins keeps its stack mapped.
  std::erase_if(reapers_, [](const std::unique_ptr<Reaper>& r) {
    if (!r->done.load(std::memory_order_acquire)) return false;
    r->task.Join();
    return true;
  });
}

base::Status Aplay::closeLocked() {
  joinReapedLocked();
  lost_ = false;
  if (!ready_) return {};
  ready_ = false;
  const base::Status closed = stdin_->Close();
  base::Status exited;
  if (cmd_ != nullptr) exited = cmd_->Wait();
  cmd_.reset();
  stdin_.reset();
  if (!closed) {
    return base::Fail(
        base::Error(fmt::format("closing aplay stdin: {}", closed.error()), closed.error()));
  }
  if (!exited) noteLocked(fmt::format("aplay process exited: {}", exited.error()));
  return {};
}

base::Status Aplay::Close() {
  Locked lock(*this);
  return closeLocked();
}

void Aplay::SetMuted(bool muted) {
  {
    std::lock_guard lock(mu_);
    muted_ = muted;
  }
  logMuted(muted);
}

void Aplay::SetVolume(int32_t volume) {
  const int32_t clamped = clampVolume(volume);
  {
    std::lock_guard lock(mu_);
    volume_ = clamped;
  }
  logVolumeSet(clamped);
}

base::Status Aplay::Write(std::span<const int32_t> samples) {
  return CatchAll("write aplay output", [&] { return writeChild(samples); });
}

base::Status Aplay::writeChild(std::span<const int32_t> samples) {
  std::shared_ptr<detail::AplayPipe> pipe;
  int32_t volume = 0;
  int32_t channels = 0;
  int32_t bitDepth = 0;
  bool muted = false;
  {
    Locked lock(*this);
    if (!ready_) {
      if (!lost_) return base::Fail(ErrNotInitialized());
      // The child died under a Write: a new one of the same format, at most
      // once a second; until then the samples have nowhere to go.
      if (!restartLostChildLocked()) return {};
    }
    pipe = stdin_;
    volume = volume_;
    muted = muted_;
    channels = channels_;
    bitDepth = bitDepth_;
  }
  const std::vector<int32_t> scaled = applyVolume(samples, volume, muted);
  meter_.emitMeterLevels(scaled, channels);
  auto bytes = convertSamplesToBytes(scaled, bitDepth);
  if (!bytes) return base::Fail(bytes.error());

  const base::Status written = pipe->WriteAll(*bytes);
  if (written) return {};

  {
    std::lock_guard lock(mu_);
    if (stdin_ == pipe) {
      ready_ = false;
      lost_ = true;
      (void)stdin_->Close();
      // The exited child is reaped in the background; its result is of no use.
      if (cmd_ != nullptr) startReaperLocked(std::move(cmd_));
      stdin_.reset();
    }
  }
  return base::Fail(base::Error(
      fmt::format("aplay stdin write failed (process likely exited): {}", written.error()),
      written.error()));
}

}  // namespace tessavox::output
