#include "pkg/task/signal.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace tessavox::task {
namespace detail {

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu; read without it so that a channel can test its cancel
  // signal while holding its own lock (a fire takes the signal's lock first,
  // then the channel's).
  std::atomic<bool> fired{false};
  WakerList wakers;
  std::vector<std::weak_ptr<SignalState>> children;
};

bool Watch(SignalState& s, Waker* w) {
  std::lock_guard lock(s.mu);
  if (s.fired.load(std::memory_order_relaxed)) return false;
  s.wakers.Add(w);
  return true;
}

void Unwatch(SignalState& s, Waker* w) {
  std::lock_guard lock(s.mu);
  s.wakers.Remove(w);
}

bool IsFired(const SignalState& s) { return s.fired.load(std::memory_order_acquire); }

Clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

SignalWatch::~SignalWatch() {
  if (state_) Unwatch(*state_, waker_);
}

void SignalWatch::Start(const Signal& s, Waker* w) {
  if (state_) Unwatch(*state_, waker_);
  state_ = s.state_;
  waker_ = w;
  Watch(*state_, w);
}

}  // namespace detail

Signal::Signal() : state_(std::make_shared<detail::SignalState>()) {}

Signal Signal::Derive() const {
  Signal child;
  std::lock_guard lock(state_->mu);
  if (state_->fired.load(std::memory_order_relaxed)) {
    child.state_->fired.store(true, std::memory_order_release);
    return child;
  }
  auto& children = state_->children;
  // Children come and go with streams; drop the dead ones before growing.
  if (children.size() == children.capacity()) {
    std::erase_if(children, [](const auto& c) { return c.expired(); });
  }
  children.push_back(child.state_);
  return child;
}

void Signal::Fire() const {
  // Each signal's lock is released before its children are fired, so a tree
  // never holds two signal locks at once.
  std::vector<std::shared_ptr<detail::SignalState>> pending{state_};
  while (!pending.empty()) {
    const auto s = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<detail::SignalState>> children;
    {
      std::lock_guard lock(s->mu);
      if (s->fired.load(std::memory_order_relaxed)) continue;
      s->fired.store(true, std::memory_order_release);
      s->wakers.WakeAll();
      s->wakers.Clear();
      s->cv.notify_all();
      children.swap(s->children);
    }
    for (const auto& c : children) {
      if (auto child = c.lock()) pending.push_back(std::move(child));
    }
  }
}

bool Signal::Fired() const { return detail::IsFired(*state_); }

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(detail::DeadlineAfter(d));
}

bool Signal::WaitUntil(Clock::time_point t) const {
  if (t == Clock::time_point::max()) {
    Wait();
    return true;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t,
                               [&] { return state_->fired.load(std::memory_order_relaxed); });
}

}  // namespace tessavox::task
