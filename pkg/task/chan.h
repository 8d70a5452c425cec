#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/task/signal.h"
#include "pkg/task/waker.h"

namespace tessavox::task {

// Bounded FIFO queue between tasks. Values are moved, never copied; a failed
// send leaves its argument untouched. When a waiting operation's signal has
// fired it fails even if the queue could serve it, so a loop over Send or
// Recv stops promptly however busy the other side is.
// Non-copyable and non-movable: share it by reference or std::shared_ptr.
template <class T>
class Chan {
 public:
  enum class SendStatus { kSent, kClosed, kCancelled, kTimeout, kFull };

  // A capacity of 0 is taken as 1.
  explicit Chan(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room until cancel fires (kCancelled).
  SendStatus Send(T& v, const Signal& cancel) { return sendWithin(v, {.cancel = &cancel}); }
  SendStatus Send(T&& v, const Signal& cancel) { return Send(v, cancel); }
  // Waits at most d for room (kTimeout).
  SendStatus SendFor(T& v, std::chrono::nanoseconds d) {
    return sendWithin(v, {.deadline = detail::DeadlineAfter(d)});
  }
  SendStatus SendFor(T&& v, std::chrono::nanoseconds d) { return SendFor(v, d); }
  // Does not wait (kFull).
  SendStatus TrySend(T& v) { return sendWithin(v, {.wait = false}); }
  SendStatus TrySend(T&& v) { return TrySend(v); }

  // nullopt when the queue is closed and drained, or cancel has fired.
  std::optional<T> Recv(const Signal& cancel) { return recvWithin({.cancel = &cancel}); }
  // nullopt when the queue is closed and drained.
  std::optional<T> Recv() { return recvWithin({}); }
  // nullopt on timeout, or when the queue is closed and drained.
  std::optional<T> RecvFor(std::chrono::nanoseconds d) {
    return recvWithin({.deadline = detail::DeadlineAfter(d)});
  }
  std::optional<T> TryRecv() { return recvWithin({.wait = false}); }

  // Idempotent. Senders then fail with kClosed; receivers drain what is left,
  // then get nullopt.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      notFull_.notify_all();
      notEmpty_.notify_all();
    }
    wake(watchers_);
    wake(roomWatchers_);
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return size_;
  }
  std::size_t Capacity() const { return ring_.size(); }

 private:
  friend class Select;

  // How long an operation may wait.
  struct Patience {
    bool wait = true;
    const Signal* cancel = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
  };

  // The sends above, each waiting as far as p allows.
  SendStatus sendWithin(T& v, const Patience& p) {
    // Declared before the lock: the signal is unwatched after unlocking, as
    // a fire takes the signal's lock before ours.
    detail::CondWaker waker(mu_, notFull_);
    detail::SignalWatch watch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (p.cancel != nullptr && p.cancel->Fired()) return SendStatus::kCancelled;
      if (closed_) return SendStatus::kClosed;
      if (size_ < ring_.size()) {
        ring_[(head_ + size_) % ring_.size()].emplace(std::move(v));
        ++size_;
        if (receiversWaiting_ > 0) notEmpty_.notify_one();
        lock.unlock();
        wake(watchers_);
        return SendStatus::kSent;
      }
      if (!p.wait) return SendStatus::kFull;
      if (expired(p)) return SendStatus::kTimeout;
      block(lock, notFull_, sendersWaiting_, p, watch, waker);
    }
  }

  // The receives above, likewise.
  std::optional<T> recvWithin(const Patience& p) {
    detail::CondWaker waker(mu_, notEmpty_);
    detail::SignalWatch watch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (p.cancel != nullptr && p.cancel->Fired()) return std::nullopt;
      if (size_ > 0) {
        T v = pop();
        lock.unlock();
        wake(roomWatchers_);
        return v;
      }
      if (closed_ || !p.wait || expired(p)) return std::nullopt;
      block(lock, notEmpty_, receiversWaiting_, p, watch, waker);
    }
  }

  // Waits once; the caller re-checks everything afterwards.
  void block(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::size_t& waiting,
             const Patience& p, detail::SignalWatch& watch, detail::CondWaker& waker) {
    if (p.cancel != nullptr && !watch.Started()) {
      // Registered only once a wait is needed, and without our lock held.
      // Its fire wakes every waiter of cv, so a waiter that leaves on cancel
      // never strands a notify_one meant for another.
      lock.unlock();
      watch.Start(*p.cancel, &waker);
      lock.lock();
      return;
    }
    ++waiting;
    if (p.deadline == Clock::time_point::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, p.deadline);
    }
    --waiting;
  }

  static bool expired(const Patience& p) {
    return p.deadline != Clock::time_point::max() && Clock::now() >= p.deadline;
  }

  T pop() {
    T v = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --size_;
    if (sendersWaiting_ > 0) notFull_.notify_one();
    return v;
  }

  // For Select: takes a value, or reports the end of a closed, drained queue.
  bool selectRecv(std::optional<T>& out) {
    std::unique_lock lock(mu_);
    if (size_ > 0) {
      out.emplace(pop());
      lock.unlock();
      wake(roomWatchers_);
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }

  // For Select: be told when a value arrives or the queue closes.
  void watch(detail::Waker* w, bool on) { enlist(watchers_, w, on); }

  // For Select: room for a value, or closed.
  bool selectRoom() {
    std::lock_guard lock(mu_);
    return closed_ || size_ < ring_.size();
  }

  // For Select: be told when room appears or the queue closes.
  void watchRoom(detail::Waker* w, bool on) { enlist(roomWatchers_, w, on); }

  void enlist(detail::WakerList& list, detail::Waker* w, bool on) {
    std::lock_guard lock(watchMu_);
    if (on) {
      list.Add(w);
    } else {
      list.Remove(w);
    }
  }

  // Wakes a list's Selects. Outside mu_, so that a woken Select does not find
  // the queue still locked by the one that woke it; a Select registers before
  // it looks at the queue, so it sees any change made before this. An empty
  // list is seen without the lock: a receiver just woken by a sender that
  // still holds it for the wake-up must not sleep on it to wake nobody.
  void wake(const detail::WakerList& list) {
    if (list.Empty()) return;
    std::lock_guard lock(watchMu_);
    list.WakeAll();
  }

  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t sendersWaiting_ = 0;
  std::size_t receiversWaiting_ = 0;
  bool closed_ = false;
  // Guards the two lists; held while waking, which keeps a waker alive
  // until its Select has unregistered it.
  std::mutex watchMu_;
  detail::WakerList watchers_;      // values and closing
  detail::WakerList roomWatchers_;  // room and closing
};

}  // namespace tessavox::task
