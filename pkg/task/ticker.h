#pragma once

#include <chrono>
#include <mutex>

#include "pkg/task/signal.h"
#include "pkg/task/waker.h"

namespace tessavox::task {

// Periodic on the monotonic clock, with no thread of its own: ticks fall on a
// grid of periods from the start, the first one period after construction.
// Ticks that fall due while nobody waits are not accumulated: at most one is
// pending, and after one is taken the next is the first grid point after now.
// Thread-safe; a ticker with a period <= 0 never ticks.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // True on a tick, false when cancel has fired (checked first).
  bool Wait(const Signal& cancel);
  // No further ticks; a Select on this ticker never becomes ready.
  void Stop();
  // Restarts the grid at now with the new period (also after Stop); drops a
  // pending tick.
  void Reset(std::chrono::nanoseconds period);

 private:
  friend class Select;

  // Takes the pending tick if one is due at now; else lowers due to the next
  // tick's time (left alone when stopped).
  bool take(Clock::time_point now, Clock::time_point& due);
  void watch(detail::Waker* w, bool on);
  void restart(std::chrono::nanoseconds period);

  std::mutex mu_;
  std::chrono::nanoseconds period_{};
  Clock::time_point next_{};
  bool running_ = false;
  detail::WakerList watchers_;
};

}  // namespace tessavox::task
