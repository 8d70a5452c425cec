#pragma once

// Internal plumbing shared by Signal, Chan, Ticker and Select: the way a
// waiting thread learns that something it watches may have changed.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tessavox::task::detail {

// Wake runs under the notifier's lock (that keeps the waker alive until it is
// unregistered), so it takes only its own lock and never calls out.
class Waker {
 public:
  virtual void Wake() = 0;

 protected:
  ~Waker() = default;
};

// The wakers registered with one object, guarded by that object's mutex.
// Empty may be read without it.
class WakerList {
 public:
  void Add(Waker* w) {
    list_.push_back(w);
    size_.store(list_.size(), std::memory_order_release);
  }
  void Remove(Waker* w) {
    const auto it = std::find(list_.begin(), list_.end(), w);
    if (it != list_.end()) {
      *it = list_.back();
      list_.pop_back();
      size_.store(list_.size(), std::memory_order_release);
    }
  }
  void WakeAll() const {
    for (Waker* w : list_) w->Wake();
  }
  void Clear() {
    list_.clear();
    size_.store(0, std::memory_order_release);
  }
  bool Empty() const { return size_.load(std::memory_order_acquire) == 0; }

 private:
  std::vector<Waker*> list_;
  std::atomic<std::size_t> size_{0};
};

// Wakes every thread blocked on a condition variable guarded by mu.
class CondWaker final : public Waker {
 public:
  CondWaker(std::mutex& mu, std::condition_variable& cv) : mu_(mu), cv_(cv) {}
  void Wake() override {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
};

}  // namespace tessavox::task::detail
