/*
 * Keeps a clock that reads the wall time once and then advances it only by a steady source, so
 * later wall clock steps never move it. ProcessClock shares one such clock, built on first use
 * from the system clock and CLOCK_BOOTTIME.
 */
#include "pkg/base/local_clock.h"

#include <time.h>

#include <atomic>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tessavox::base {

LocalClock::LocalClock(WallSource wall, SteadySource steady)
    : wall_(std::move(wall)),
      steady_(std::move(steady)),
      wallAtStart_(wall_()),
      steadyAtStart_(steady_()) {}

std::chrono::system_clock::time_point LocalClock::Now() const {
  // Example: wall 1000 s and steady 5 h at construction, then steady at 5 h 10 s, gives 1010 s,
  // whatever the wall reads.
  return wallAtStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            steady_() - steadyAtStart_);
}

std::int64_t LocalClock::Micros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(Now().time_since_epoch()).count();
}

std::chrono::nanoseconds LocalClock::WallOffset() const { return wall_() - Now(); }

std::chrono::nanoseconds BootTime() {
  timespec ts{};
  // Cannot fail for a clock the kernel has had since 2.6.39.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

const LocalClock& ProcessClock() {
  static const LocalClock clock(&std::chrono::system_clock::now, &BootTime);
  return clock;
}

void NoteWallClockStep() {
  static std::atomic<bool> logged{false};
  const std::chrono::nanoseconds offset = ProcessClock().WallOffset();
  if (offset > std::chrono::seconds(1) || offset < -std::chrono::seconds(1)) {
    // exchange lets exactly one caller log, even when threads race; after that no later step is
    // logged again.
    if (!logged.exchange(true)) {
      Logf("Wall clock is {} off the player's clock; timing keeps the player's clock",
           FormatDuration(offset));
    }
  }
}

}  // namespace tessavox::base
