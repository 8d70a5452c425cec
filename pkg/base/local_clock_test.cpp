/*
 * Checks LocalClock with injected sources, then the process clock against the real system clock.
 * The first test adds elapsed time to both sources and a step to the wall only, expecting Now to
 * follow elapsed time while WallOffset sums the steps.
 */
#include "pkg/base/local_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tessavox::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(LocalClockTest, FollowsTheSteadyClockWhateverTheWallClockDoes) {
  const system_clock::time_point start(1'700'000'000s);
  system_clock::time_point wall = start;
  std::chrono::nanoseconds steady = 5h;  // any origin
  const LocalClock clock([&] { return wall; }, [&] { return steady; });
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Micros(), 1'700'000'000'000'000);

  struct Step {
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds wallStep;
  };
  // The expected offsets run 0, 1 s, 950 ms, then 950 ms minus 2 h twice, since the last step adds
  // nothing.
  const Step steps[] = {{10s, 0s}, {1us, 1s}, {3s, -50ms}, {250ms, -2h}, {1h, 0s}};
  std::chrono::nanoseconds elapsed{};
  std::chrono::nanoseconds stepped{};
  for (const Step& s : steps) {
    steady += s.elapsed;
    wall += s.elapsed + s.wallStep;
    elapsed += s.elapsed;
    stepped += s.wallStep;
    EXPECT_EQ(clock.Now(), start + elapsed);
    EXPECT_EQ(clock.WallOffset(), stepped);
  }
}

TEST(LocalClockTest, TheProcessClockStartsOnTheWallClockAndKeepsCounting) {
  const auto before = system_clock::now();
  const auto a = LocalNow();
  const auto boot = BootTime();
  const auto b = LocalNow();
  EXPECT_LE(a, b);
  EXPECT_GT(boot, 0ns);
  // Nothing steps the wall clock during a test run.
  EXPECT_LT(std::chrono::abs(a - before), 1s);
  EXPECT_LT(std::chrono::abs(ProcessClock().WallOffset()), 1s);
  // A tolerance of 1e6 microseconds is one second, given as doubles because EXPECT_NEAR compares
  // doubles.
  EXPECT_NEAR(static_cast<double>(LocalMicros()),
              static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      system_clock::now().time_since_epoch())
                                      .count()),
              1e6);
}

}  // namespace
}  // namespace tessavox::base
