/*
 * Runs a helper program as a child process for tests. Start forks and execs it with stdin from
 * /dev/null, and with stdout and stderr either written to a file or sent to a pipe; it then opens
 * a pidfd for the child. With a pipe, a reader task keeps all output in output_ under a mutex and
 * also splits it into lines on a bounded queue that WaitForLine consumes. Signal, Pause, Wait and
 * Stop act through the pidfd and waitpid. Once the child is reaped, its status is cached and
 * further signals do nothing.
 */
#include "pkg/audio/device/testing/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace tessavox::device::testbeds {

namespace {

// Reads errno, so it must run before any other call that may change errno; that is why the error
// paths below build the error before closing descriptors.
base::Error sysError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The environment of this process with `extra` applied.
std::vector<std::string> mergedEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == key;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into the strings' own buffers, so they stay valid only while `strings` lives
// unchanged. The trailing nullptr ends the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Child>> Child::Start(ChildOptions options) {
  if (options.argv.empty()) return base::Fail("start child: no program");
  // Every vector is built before the fork, so the child only has to call dup2 and exec.
  std::vector<std::string> envStrings = mergedEnv(options.env);
  std::vector<char*> argv = pointers(options.argv);
  std::vector<char*> envp = pointers(envStrings);

  int outFd = -1, readEnd = -1;
  if (!options.stdoutPath.empty()) {
    // Every descriptor is opened with O_CLOEXEC, so the exec'd program keeps only the copies that
    // dup2 places on 0, 1 and 2.
    outFd = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) return base::Fail(sysError(fmt::format("open {}", options.stdoutPath)));
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return base::Fail(sysError("pipe"));
    readEnd = fds[0];
    outFd = fds[1];
  }
  // If /dev/null cannot be opened, the child inherits this process's stdin.
  const int nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const base::Error err = sysError("fork");
    close(outFd);
    if (readEnd >= 0) close(readEnd);
    if (nullIn >= 0) close(nullIn);
    return base::Fail(err);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Covers a parent that exited before prctl took effect; in that case the death signal would
    // never come.
    if (getppid() != parent) _exit(127);
    if (nullIn >= 0) dup2(nullIn, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(outFd, STDERR_FILENO);
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec fails; _exit skips the parent's exit handlers and stdio buffers that
    // were copied into the child.
    _exit(127);
  }
  // The parent's copy of the write end must go; otherwise the reader never sees end of file.
  close(outFd);
  if (nullIn >= 0) close(nullIn);
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    const base::Error err = sysError("pidfd_open");
    // Without a pidfd the child cannot be managed, so it is killed and reaped here.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (readEnd >= 0) close(readEnd);
    return base::Fail(err);
  }
  return std::unique_ptr<Child>(new Child(pid, pidfd, readEnd, options.argv.front()));
}

Child::Child(pid_t pid, int pidfd, int out, std::string name)
    : pid_(pid), pidfd_(pidfd), out_(out), name_(std::move(name)), lines_(4096) {
  if (out_ >= 0) reader_ = task::Task([this] { readOutput(); });
}

// Stop allows 5 s for SIGTERM before it sends SIGKILL. out_ is closed only after the reader has
// joined, so the descriptor is never closed under a running read.
Child::~Child() {
  (void)Stop(std::chrono::seconds(5));
  // The pipe ends when every process holding it has gone.
  reader_.Join();
  if (out_ >= 0) close(out_);
  close(pidfd_);
}

// Bytes are appended both to output_ and to `partial`. A final line without a newline is still
// sent, and Close lets WaitForLine tell that the output has ended.
void Child::readOutput() {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(outputMu_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
    partial.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      // Lines nobody waits for are dropped once the queue is full; the whole
      // output stays in output_.
      (void)lines_.TrySend(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  if (!partial.empty()) (void)lines_.TrySend(std::move(partial));
  lines_.Close();
}

// Lines that do not contain the needle are consumed and discarded, so a later call only sees lines
// printed after this match.
base::Status Child::WaitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
  if (out_ < 0) return base::Fail(fmt::format("{}: output is not piped", name_));
  const auto deadline = task::Clock::now() + timeout;
  for (;;) {
    const auto left = deadline - task::Clock::now();
    std::optional<std::string> line = lines_.RecvFor(left);
    if (line) {
      if (line->find(needle) != std::string::npos) return {};
      continue;
    }
    if (lines_.Closed() && lines_.Size() == 0) {
      return base::Fail(
          fmt::format("{} ended before printing \"{}\"; output:\n{}", name_, needle, Output()));
    }
    if (task::Clock::now() >= deadline) {
      return base::Fail(fmt::format("{} did not print \"{}\" within {} ms; output:\n{}", name_,
                                    needle, timeout.count(), Output()));
    }
  }
}

std::string Child::Output() const {
  std::lock_guard lock(outputMu_);
  return output_;
}

// Join returns only after the reader hits end of file, so the output returned here is complete.
std::string Child::CollectOutput() {
  reader_.Join();
  return Output();
}

base::Status Child::Signal(int sig) {
  if (reaped_) return {};
  // The pidfd keeps the signal from reaching another process that reuses the pid. ESRCH means the
  // child has already exited and counts as success.
  if (syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) < 0 && errno != ESRCH) {
    return base::Fail(sysError(fmt::format("signal {}", name_)));
  }
  return {};
}

base::Status Child::Pause() {
  if (auto ok = Signal(SIGSTOP); !ok) return ok;
  siginfo_t info{};
  // Blocks until the child has actually stopped, not merely been sent SIGSTOP; the child is not
  // reaped.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED) < 0) {
    if (errno != EINTR) return base::Fail(sysError(fmt::format("wait for {} to stop", name_)));
  }
  return {};
}

base::Result<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  const auto deadline = task::Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - task::Clock::now());
    // A deadline already passed is clamped to 0, so poll returns at once. The pidfd becomes
    // readable when the child exits.
    const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(sysError("poll"));
    if (r == 0) return base::Fail(fmt::format("{} still runs after {} ms", name_, timeout.count()));
    break;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(sysError(fmt::format("wait for {}", name_)));
  }
  reaped_ = true;
  // A signal death maps to 128 + the signal number, so SIGTERM (15) gives 143. On a timeout the
  // child is left unreaped, so a later Wait or Stop can still collect it.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

// SIGTERM first, `grace` to exit, then SIGKILL and up to 30 s more.
base::Result<int> Child::Stop(std::chrono::milliseconds grace) {
  if (reaped_) return status_;
  if (auto ok = Signal(SIGTERM); !ok) return base::Fail(ok.error());
  if (auto status = Wait(grace)) return status;
  if (auto ok = Signal(SIGKILL); !ok) return base::Fail(ok.error());
  return Wait(std::chrono::seconds(30));
}

// Empty options pipe the output. If Wait fails, returning drops the Child, whose destructor stops
// the child. A nonzero status fails with the program's whole output attached.
base::Result<std::string> RunProgram(std::vector<std::string> argv,
                                     std::chrono::milliseconds timeout) {
  auto child = Child::Start(ChildOptions{std::move(argv), {}, {}});
  if (!child) return base::Fail(child.error());
  auto status = (*child)->Wait(timeout);
  if (!status) return base::Fail(status.error());
  std::string output = (*child)->CollectOutput();
  if (*status != 0) {
    return base::Fail(
        fmt::format("{} failed with status {}:\n{}", (*child)->name(), *status, output));
  }
  return output;
}

}  // namespace tessavox::device::testbeds
