#pragma once

#include <chrono>
#include <mutex>

namespace tessavox::testing {

// A wall clock that a test or benchmark sets by hand, read from any thread.
// It starts far from the epoch, so that instants before it are valid too.
class ManualWall {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::microseconds(1'000'000'000'000)};
};

}  // namespace tessavox::testing
