#pragma once

// The engine's local time. It is microseconds since the Unix epoch as the wall
// clock gave them once, then advanced by a clock that is never stepped and
// keeps counting through suspend. A board without a real-time clock has its
// wall clock stepped by NTP after start; play times and the clock filter on
// the wall clock would jump with every step.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tessavox::base {

class LocalClock {
 public:
  using WallSource = std::function<std::chrono::system_clock::time_point()>;
  // Time since any fixed origin; must never step.
  using SteadySource = std::function<std::chrono::nanoseconds()>;

  // Reads both sources once, now.
  LocalClock(WallSource wall, SteadySource steady);

  std::chrono::system_clock::time_point Now() const;
  std::int64_t Micros() const;
  // The wall clock minus Now: how far the wall clock has been stepped.
  std::chrono::nanoseconds WallOffset() const;

 private:
  WallSource wall_;
  SteadySource steady_;
  std::chrono::system_clock::time_point wallAtStart_;
  std::chrono::nanoseconds steadyAtStart_;
};

// CLOCK_BOOTTIME.
std::chrono::nanoseconds BootTime();

// The process's clock: the system wall clock at first use, then BootTime.
const LocalClock& ProcessClock();
inline std::chrono::system_clock::time_point LocalNow() { return ProcessClock().Now(); }
inline std::int64_t LocalMicros() { return ProcessClock().Micros(); }

// Logs once per process when the wall clock and the process's clock part by
// more than a second.
void NoteWallClockStep();

}  // namespace tessavox::base
