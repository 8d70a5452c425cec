#include "app/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/log.h"

namespace tessavox::app {
namespace {

base::Error errnoError(const char* what) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

base::Result<std::unique_ptr<SignalQueue>> SignalQueue::Start() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return base::Fail(fmt::format("block signals: {}", std::strerror(err)));
  }
  // A write to a server or a child that has gone must fail, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd < 0) return base::Fail(errnoError("signalfd"));
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    const base::Error err = errnoError("eventfd");
    ::close(signalFd);
    return base::Fail(err);
  }
  return std::unique_ptr<SignalQueue>(new SignalQueue(signalFd, stopFd));
}

SignalQueue::SignalQueue(int signalFd, int stopFd)
    : signalFd_(signalFd), stopFd_(stopFd), reader_("tv-signals", [this] { read(); }) {}

SignalQueue::~SignalQueue() {
  const std::uint64_t one = 1;
  while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  reader_.Join();
  ::close(signalFd_);
  ::close(stopFd_);
}

void SignalQueue::read() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      base::Logf("{}", errnoError("signal listener: poll").Message());
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    const ssize_t n = ::read(signalFd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    signals_.TrySend(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace tessavox::app
