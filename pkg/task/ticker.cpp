/*
 * Holds the tick grid under its mutex; Select calls take to claim a due tick or learn when the
 * next falls due, and watch to register a waker that Stop and Reset rouse so the wait is
 * recomputed.
 */
#include "pkg/task/ticker.h"

#include <algorithm>

#include "pkg/task/select.h"

namespace tessavox::task {

Ticker::Ticker(std::chrono::nanoseconds period) { restart(period); }

bool Ticker::Wait(const Signal& cancel) {
  Select sel;
  sel.On(cancel);
  const auto tick = sel.Tick(*this);
  // True only when the Select chose the tick's index rather than the cancel's.
  return sel.Wait() == tick;
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
  watchers_.WakeAll();
}

void Ticker::Reset(std::chrono::nanoseconds period) {
  std::lock_guard lock(mu_);
  restart(period);
  // Waiters recompute their wake-up time.
  watchers_.WakeAll();
}

void Ticker::restart(std::chrono::nanoseconds period) {
  period_ = period;
  running_ = period > std::chrono::nanoseconds::zero();
  if (running_) next_ = detail::DeadlineAfter(period);
}

bool Ticker::take(Clock::time_point now, Clock::time_point& due) {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  if (now < next_) {
    due = std::min(due, next_);
    return false;
  }
  // Skip the grid points missed while nobody waited.
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

void Ticker::watch(detail::Waker* w, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    watchers_.Add(w);
  } else {
    watchers_.Remove(w);
  }
}

}  // namespace tessavox::task
