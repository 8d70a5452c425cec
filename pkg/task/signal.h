#pragma once

#include <chrono>
#include <memory>

#include "pkg/task/waker.h"

namespace tessavox::task {

using Clock = std::chrono::steady_clock;

class Select;
class Signal;

namespace detail {

struct SignalState;

// now + d, saturating: a huge d means no time limit (Clock::time_point::max()),
// a negative one means now.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds d);

// Registers w with s; false (and nothing registered) when s has already fired.
// A fire calls w->Wake() under the signal's lock, then forgets w.
bool Watch(SignalState& s, Waker* w);
void Unwatch(SignalState& s, Waker* w);
bool IsFired(const SignalState& s);

// Keeps a waker registered with a signal until destroyed. Registration takes
// the signal's lock, so never start or end a watch while holding a lock that
// a Waker::Wake takes.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

  void Start(const Signal& s, Waker* w);
  bool Started() const { return state_ != nullptr; }

 private:
  std::shared_ptr<SignalState> state_;
  Waker* waker_ = nullptr;
};

}  // namespace detail

// A cancellation signal that fires once. A cheap copyable handle: copies refer
// to the same signal (a moved-from handle is still a valid copy).
class Signal {
 public:
  Signal();
  Signal(const Signal&) = default;
  Signal& operator=(const Signal&) = default;

  // A child that fires when this one fires (at once if it already has) and
  // can also fire alone; firing the child never touches this one.
  Signal Derive() const;
  // Idempotent; wakes every waiter. The call that fires the signal returns
  // once every derived signal has fired too.
  void Fire() const;
  bool Fired() const;
  void Wait() const;
  // True if the signal fired within d / by t.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(Clock::time_point t) const;

 private:
  friend class Select;
  friend class detail::SignalWatch;

  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace tessavox::task
