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

void Select::Case::Enable(bool on) const {
  Entry& e = sel_->entries_.at(index_);
  if (e.enabled == on) return;
  e.enabled = on;
  if (sel_->waker_ && e.watch != nullptr) e.watch(e, sel_->waker_.get(), on);
}

void Select::Case::SetUntil(Clock::time_point t) const { sel_->entries_.at(index_).deadline = t; }

Select::Select() = default;

Select::~Select() {
  if (waker_) watchAll(waker_.get(), false);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Select::Case Select::Readable(int fd, Handler onTaken) {
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "select: eventfd");
    if (waker_) waker_->UseEventFd(wakeFd_);
  }
  Entry e;
  e.fd = fd;
  e.poll = [](Entry& self, Clock::time_point, Clock::time_point&) { return isReadable(self.fd); };
  return add(std::move(e), std::move(onTaken));
}

Select::Case Select::On(const Signal& s, Handler onTaken) {
  Entry e;
  e.signal = s.state_;
  e.poll = [](Entry& self, Clock::time_point, Clock::time_point&) {
    return detail::IsFired(*self.signal);
  };
  e.watch = [](Entry& self, detail::Waker* w, bool on) {
    if (on) {
      detail::Watch(*self.signal, w);
    } else {
      detail::Unwatch(*self.signal, w);
    }
  };
  return add(std::move(e), std::move(onTaken));
}

Select::Case Select::Tick(Ticker& t, Handler onTaken) {
  Entry e;
  e.target = &t;
  e.poll = [](Entry& self, Clock::time_point now, Clock::time_point& due) {
    return static_cast<Ticker*>(self.target)->take(now, due);
  };
  e.watch = [](Entry& self, detail::Waker* w, bool on) {
    static_cast<Ticker*>(self.target)->watch(w, on);
  };
  return add(std::move(e), std::move(onTaken));
}

Select::Case Select::Until(Clock::time_point t, Handler onTaken) {
  Entry e;
  e.deadline = t;
  e.poll = [](Entry& self, Clock::time_point now, Clock::time_point& due) {
    if (now >= self.deadline) return true;
    due = std::min(due, self.deadline);
    return false;
  };
  return add(std::move(e), std::move(onTaken));
}

Select::Case Select::add(Entry e, Handler onTaken) {
  e.onTaken = std::move(onTaken);
  Entry& added = entries_.emplace_back(std::move(e));
  if (waker_ && added.watch != nullptr) added.watch(added, waker_.get(), true);
  return Case(this, entries_.size() - 1);
}

std::optional<std::size_t> Select::pollAll(Clock::time_point& due) {
  const auto now = Clock::now();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.enabled && e.poll(e, now, due)) return i;
  }
  return std::nullopt;
}

void Select::collectFds() {
  fds_.clear();
  for (const auto& e : entries_) {
    if (e.enabled && e.fd >= 0) fds_.push_back(e.fd);
  }
}

void Select::watchAll(detail::Waker* w, bool on) {
  for (auto& e : entries_) {
    if (e.enabled && e.watch != nullptr) e.watch(e, w, on);
  }
}

Select::Case Select::take(std::size_t i) {
  if (Handler& onTaken = entries_[i].onTaken) onTaken();
  return Case(this, i);
}

Select::Case Select::Wait() {
  if (!waker_) {
    auto due = Clock::time_point::max();
    if (const auto taken = pollAll(due)) return take(*taken);
    waker_ = std::make_unique<detail::SelectWaker>();
    waker_->UseEventFd(wakeFd_);
    watchAll(waker_.get(), true);
  }
  collectFds();
  for (;;) {
    waker_->Arm();
    auto due = Clock::time_point::max();
    if (const auto taken = pollAll(due)) return take(*taken);
    waker_->WaitUntil(due, fds_);
  }
}

}  // namespace tessavox::task
