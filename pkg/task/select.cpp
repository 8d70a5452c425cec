#include "pkg/task/select.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace tessavox::task {
namespace {

// Wakes the one thread in Select::Wait.
class FlagWaker final : public detail::Waker {
 public:
  // Notified after unlocking, so that the woken thread does not wake only
  // to wait for this lock. The notifier's own lock keeps the waker alive.
  void Wake() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Before each look at the cases, so that a change during the look is not
  // missed.
  void Arm() {
    std::lock_guard lock(mu_);
    woken_ = false;
  }
  void WaitUntil(Clock::time_point t) {
    std::unique_lock lock(mu_);
    if (t == Clock::time_point::max()) {
      cv_.wait(lock, [&] { return woken_; });
    } else {
      cv_.wait_until(lock, t, [&] { return woken_; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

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

void Select::Enable(std::size_t index, bool on) { cases_.at(index).enabled = on; }

std::size_t Select::add(Case c) {
  cases_.push_back(std::move(c));
  return cases_.size() - 1;
}

std::optional<std::size_t> Select::pollAll(Clock::time_point& due) {
  const auto now = Clock::now();
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    if (cases_[i].enabled && cases_[i].poll(cases_[i], now, due)) return i;
  }
  return std::nullopt;
}

void Select::watchAll(detail::Waker* w, bool on) {
  for (auto& c : cases_) {
    if (c.enabled && c.watch != nullptr) c.watch(c, w, on);
  }
}

std::size_t Select::Wait() {
  auto due = Clock::time_point::max();
  if (const auto taken = pollAll(due)) return *taken;

  FlagWaker waker;
  watchAll(&waker, true);
  struct Unwatch {
    Select* sel;
    FlagWaker* waker;
    ~Unwatch() { sel->watchAll(waker, false); }
  } unwatch{this, &waker};

  for (;;) {
    waker.Arm();
    due = Clock::time_point::max();
    if (const auto taken = pollAll(due)) return *taken;
    waker.WaitUntil(due);
  }
}

}  // namespace tessavox::task
