#include "app/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessavox::app {

base::Result<std::unique_ptr<SignalQueue>> SignalQueue::Start() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or a service manager's hang-up ends us in order too.
  sigaddset(&set, SIGHUP);
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return base::Fail(fmt::format("block signals: {}", std::strerror(err)));
  }
  // A write to a server or a child that has gone must fail, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) return base::Fail(fmt::format("signalfd: {}", std::strerror(errno)));
  return std::unique_ptr<SignalQueue>(new SignalQueue(signalFd));
}

SignalQueue::~SignalQueue() { ::close(signalFd_); }

std::optional<int> SignalQueue::Take() {
  signalfd_siginfo info{};
  ssize_t n = 0;
  do {
    n = ::read(signalFd_, &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace tessavox::app
