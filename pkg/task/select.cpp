#include "pkg/task/select.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <utility>

#include "pkg/task/futex.h"

namespace tessavox::task {
namespace detail {

// Wakes the one thread in Select::Wait. A futex word rather than a mutex and
// condition variable: a wake-up then costs the waiter no lock hand-off (a
// condition variable's waiter leaves its mutex marked contended, so every
// wake cost one more system call), and a Wake while nobody sleeps costs none.
// With descriptors to watch, the sleep is a poll() and the wake an eventfd.
class SelectWaker final : public Waker {
 public:
  // Called under the notifier's lock, which keeps this waker alive through
  // the system call.
  void Wake() override {
    if (state_.exchange(kWoken) != kAsleep) return;
    // Read after the exchange: a waiter asleep in poll() has set it before.
    if (const int fd = wakeFd_.load(); fd >= 0) {
      const std::uint64_t one = 1;
      while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
    } else {
      FutexWake(state_, 1);
    }
  }
  void UseEventFd(int fd) { wakeFd_.store(fd); }
  // Before each look at the cases, so that a change during the look is not
  // missed.
  void Arm() { state_.store(kLooking); }
  // Sleeps until woken, until t, or until one of fds is readable (fds only
  // with an eventfd in use).
  void WaitUntil(Clock::time_point t, const std::vector<int>& fds) {
    std::uint32_t expected = kLooking;
    if (!state_.compare_exchange_strong(expected, kAsleep)) return;  // woken meanwhile
    if (const int fd = wakeFd_.load(); fd >= 0) {
      pollUntil(t, fd, fds);
      return;
    }
    while (state_.load() == kAsleep) {
      if (!FutexWaitUntil(state_, kAsleep, t)) return;
    }
  }

 private:
  static constexpr std::uint32_t kLooking = 0;
  static constexpr std::uint32_t kAsleep = 1;
  static constexpr std::uint32_t kWoken = 2;

  void pollUntil(Clock::time_point t, int wakeFd, const std::vector<int>& fds) {
    polled_.clear();
    polled_.push_back({wakeFd, POLLIN, 0});
    for (const int fd : fds) polled_.push_back({fd, POLLIN, 0});
    timespec left{};
    const bool limited = t != Clock::time_point::max();
    if (limited) left = ToTimespec(std::max(t - Clock::now(), Clock::duration::zero()));
    if (::ppoll(polled_.data(), polled_.size(), limited ? &left : nullptr, nullptr) > 0 &&
        polled_[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof count);
    }
  }

  std::atomic<std::uint32_t> state_{kLooking};
  std::atomic<int> wakeFd_{-1};
  std::vector<pollfd> polled_;  // the waiter's own, kept for its capacity
};

}  // namespace detail

namespace {

bool isReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

Select::Select() = default;

Select::~Select() {
  if (waker_) watchAll(waker_.get(), false);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::size_t Select::Readable(int fd) {
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "select: eventfd");
    if (waker_) waker_->UseEventFd(wakeFd_);
  }
  Case c;
  c.fd = fd;
  c.poll = [](Case& self, Clock::time_point, Clock::time_point&) { return isReadable(self.fd); };
  return add(std::move(c));
}

std::size_t Select::On(const Signal& s) {
  Case c;
  c.signal = s.state_;
  c.poll = [](Case& self, Clock::time_point, Clock::time_point&) {
    return detail::IsFired(*self.signal);
  };
  c.watch = [](Case& self, detail::Waker* w, bool on) {
    if (on) {
      detail::Watch(*self.signal, w);
    } else {
      detail::Unwatch(*self.signal, w);
    }
  };
  return add(std::move(c));
}

std::size_t Select::Tick(Ticker& t) {
  Case c;
  c.target = &t;
  c.poll = [](Case& self, Clock::time_point now, Clock::time_point& due) {
    return static_cast<Ticker*>(self.target)->take(now, due);
  };
  c.watch = [](Case& self, detail::Waker* w, bool on) {
    static_cast<Ticker*>(self.target)->watch(w, on);
  };
  return add(std::move(c));
}

std::size_t Select::Until(Clock::time_point t) {
  Case c;
  c.until = t;
  c.poll = [](Case& self, Clock::time_point now, Clock::time_point& due) {
    if (now >= self.until) return true;
    due = std::min(due, self.until);
    return false;
  };
  return add(std::move(c));
}

void Select::SetUntil(std::size_t index, Clock::time_point t) { cases_.at(index).until = t; }

void Select::Enable(std::size_t index, bool on) {
  Case& c = cases_.at(index);
  if (c.enabled == on) return;
  c.enabled = on;
  if (waker_ && c.watch != nullptr) c.watch(c, waker_.get(), on);
}

std::size_t Select::add(Case c) {
  cases_.push_back(std::move(c));
  Case& added = cases_.back();
  if (waker_ && added.watch != nullptr) added.watch(added, waker_.get(), true);
  return cases_.size() - 1;
}

std::optional<std::size_t> Select::pollAll(Clock::time_point& due) {
  const auto now = Clock::now();
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    if (cases_[i].enabled && cases_[i].poll(cases_[i], now, due)) return i;
  }
  return std::nullopt;
}

void Select::collectFds() {
  fds_.clear();
  for (const auto& c : cases_) {
    if (c.enabled && c.fd >= 0) fds_.push_back(c.fd);
  }
}

void Select::watchAll(detail::Waker* w, bool on) {
  for (auto& c : cases_) {
    if (c.enabled && c.watch != nullptr) c.watch(c, w, on);
  }
}

std::size_t Select::Wait() {
  if (!waker_) {
    auto due = Clock::time_point::max();
    if (const auto taken = pollAll(due)) return *taken;
    waker_ = std::make_unique<detail::SelectWaker>();
    waker_->UseEventFd(wakeFd_);
    watchAll(waker_.get(), true);
  }
  collectFds();
  for (;;) {
    waker_->Arm();
    auto due = Clock::time_point::max();
    if (const auto taken = pollAll(due)) return *taken;
    waker_->WaitUntil(due, fds_);
  }
}

}  // namespace tessavox::task
