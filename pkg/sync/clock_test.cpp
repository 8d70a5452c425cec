#include "pkg/sync/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "pkg/base/local_clock.h"
#include "pkg/base/testing/log_capture.h"

namespace tessavox::sync {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

constexpr std::int64_t kEpochMicros = 1'700'000'000'000'000;

std::int64_t toMicros(system_clock::time_point t) {
  return std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
}

TEST(ClockSync, UnsynchronizedMapsTimesUnchanged) {
  const auto now =
      system_clock::time_point(microseconds(kEpochMicros) + std::chrono::nanoseconds(999));
  const auto cs = NewClockSyncWithConfig(DefaultTimeFilterConfig(), [now] { return now; });
  EXPECT_EQ(cs->GetStats(), std::make_pair(std::int64_t{0}, QualityLost));
  EXPECT_EQ(cs->ServerToLocalTime(kEpochMicros),
            system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(cs->ServerToLocalTime(-5), system_clock::time_point(microseconds(-5)));
  EXPECT_EQ(cs->ServerMicrosNow(), kEpochMicros);  // sub-microsecond part dropped
}

TEST(ClockSync, DefaultClockIsTheProcessClock) {
  const auto cs = NewClockSync();
  const std::int64_t before = base::LocalMicros();
  const std::int64_t now = cs->ServerMicrosNow();
  const std::int64_t after = base::LocalMicros();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(ClockSync, FirstExchange) {
  base::LogCapture log;
  const auto cs = NewClockSync();
  cs->ProcessSyncResponse(1'000'000, 1'005'200, 1'005'300, 1'000'400);
  EXPECT_EQ(cs->GetStats(), std::make_pair(std::int64_t{300}, QualityGood));
  EXPECT_TRUE(log.Contains("Sync #1: rtt=300\u03bcs, offset=5050\u03bcs, error=75\u03bcs"));
  // Local 1 000 400 is server 1 005 450; the filter alone decides the mapping.
  EXPECT_EQ(toMicros(cs->ServerToLocalTime(1'005'450)), 1'000'400);
}

// The grade of a first exchange depends on its error alone, rtt / 4 with
// the default settings; the thresholds are strict.
TEST(ClockSync, QualityThresholds) {
  struct Case {
    std::int64_t rtt;
    std::int64_t error;
    Quality want;
  };
  const Case cases[] = {
      {396, 99, QualityGood},          {400, 100, QualityDegraded}, {1000, 250, QualityDegraded},
      {19'996, 4999, QualityDegraded}, {20'000, 5000, QualityLost}, {80'000, 20'000, QualityLost},
  };
  for (const Case& c : cases) {
    base::LogCapture log;
    const auto cs = NewClockSync();
    cs->ProcessSyncResponse(kEpochMicros, kEpochMicros + 10, kEpochMicros + 10,
                            kEpochMicros + c.rtt);
    EXPECT_EQ(cs->GetStats(), std::make_pair(c.rtt, c.want)) << c.rtt;
    EXPECT_TRUE(log.Contains(fmt::format("error={}\u03bcs", c.error))) << c.rtt;
  }
}

TEST(ClockSync, OffsetTruncatesTowardZero) {
  base::LogCapture log;
  const auto cs = NewClockSync();
  // (t2 - t1) + (t3 - t4) = -2 + -3 = -5
  cs->ProcessSyncResponse(1000, 998, 999, 1002);
  EXPECT_TRUE(log.Contains("Sync #1: rtt=1\u03bcs, offset=-2\u03bcs, error=0\u03bcs"));
  EXPECT_EQ(fmt::format("{}", cs->GetStats().second), "0");
}

TEST(ClockSync, RepeatedReceiveTimeUpdatesStatsButNotTheFilter) {
  base::LogCapture log;
  const auto cs = NewClockSync();
  cs->ProcessSyncResponse(1'000'000, 1'005'200, 1'005'300, 1'000'400);
  const auto mapped = cs->ServerToLocalTime(2'000'000);
  // A wild exchange at the same receive time: the filter ignores it.
  cs->ProcessSyncResponse(960'400, 2'000'000, 2'000'000, 1'000'400);
  EXPECT_EQ(cs->GetStats(), std::make_pair(std::int64_t{40'000}, QualityGood));
  EXPECT_EQ(cs->ServerToLocalTime(2'000'000), mapped);
  EXPECT_TRUE(log.Contains("Sync #2: rtt=40000\u03bcs, offset=1019600\u03bcs, error=75\u03bcs"));
}

TEST(ClockSync, OnlyTheFirstFiveExchangesAreLogged) {
  base::LogCapture log;
  const auto cs = NewClockSync();
  for (int i = 1; i <= 8; ++i) {
    const std::int64_t t = kEpochMicros + i * 10'000'000LL;
    cs->ProcessSyncResponse(t, t + 100, t + 150, t + 250);
  }
  EXPECT_EQ(log.Count("Sync #"), 5);
  EXPECT_TRUE(log.Contains("Sync #5: "));
  EXPECT_FALSE(log.Contains("Sync #6"));
}

TEST(ClockSync, WildTimestampsDoNotOverflow) {
  const auto cs = NewClockSync();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  cs->ProcessSyncResponse(kMin, kMax, kMin, kMax);
  cs->ProcessSyncResponse(1, kMax, kMin, 2);
  (void)cs->ServerToLocalTime(kMax);
  (void)cs->ServerToLocalTime(kMin);
  (void)cs->ServerMicrosNow();
}

// A server clock 3 s ahead and running 100 ppm fast; one exchange every 10 s
// with round trips of 200-2000 µs split unevenly between the two directions
// (45-55 %, so each measured offset is off by up to 5 % of its round trip).
class Simulation {
 public:
  static constexpr std::int64_t kOffset = 3'000'000;
  static constexpr double kDrift = 100e-6;

  explicit Simulation(unsigned seed) : rng_(seed) {}

  std::int64_t Server(double local) const {
    return static_cast<std::int64_t>(
        std::llround(local + kOffset + kDrift * (local - kEpochMicros)));
  }
  // The local instant at which the server clock shows s.
  double Local(std::int64_t s) const {
    return (static_cast<double>(s) - kOffset + kDrift * kEpochMicros) / (1 + kDrift);
  }

  struct Timestamps {
    std::int64_t t1, t2, t3, t4;
  };
  // One exchange starting at local time t1.
  Timestamps Exchange(std::int64_t t1) {
    std::uniform_real_distribution<double> rttDist(200, 2000);
    std::uniform_real_distribution<double> share(0.45, 0.55);
    std::uniform_real_distribution<double> processing(20, 200);
    const double rtt = rttDist(rng_);
    const double up = rtt * share(rng_);
    const double serverHold = processing(rng_);
    const double arrive = static_cast<double>(t1) + up;
    return {t1, Server(arrive), Server(arrive + serverHold),
            static_cast<std::int64_t>(std::llround(arrive + serverHold + (rtt - up)))};
  }

 private:
  std::mt19937_64 rng_;
};

TEST(ClockSync, TracksAnOffsetAndDriftingServerClock) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    Simulation sim(seed);
    std::int64_t localNow = kEpochMicros;
    const auto cs = NewClockSyncWithConfig(DefaultTimeFilterConfig(), [&localNow] {
      return system_clock::time_point(microseconds(localNow));
    });
    TimeFilter twin(DefaultTimeFilterConfig());  // grades independently
    std::vector<Quality> grades;
    double worst = 0;
    for (std::int64_t exchange = 0; exchange < 60; ++exchange) {  // ten minutes
      const std::int64_t start = kEpochMicros + exchange * 10'000'000;
      const auto [t1, t2, t3, t4] = sim.Exchange(start);
      cs->ProcessSyncResponse(t1, t2, t3, t4);
      const std::int64_t rtt = (t4 - t1) - (t3 - t2);
      twin.Update(((t2 - t1) + (t3 - t4)) / 2, rtt / 2, t4);
      const std::int64_t error = twin.GetError();
      const Quality want = error < 100 ? QualityGood : error < 5000 ? QualityDegraded : QualityLost;
      EXPECT_EQ(cs->GetStats(), std::make_pair(rtt, want)) << "seed " << seed;
      grades.push_back(want);
      // Until the next exchange, every 500 ms of simulated time.
      for (std::int64_t step = 1; step <= 20; ++step) {
        localNow = start + step * 500'000;
        if (localNow < kEpochMicros + 60'000'000) continue;
        const std::int64_t s = sim.Server(static_cast<double>(localNow));
        const double err =
            std::fabs(static_cast<double>(toMicros(cs->ServerToLocalTime(s))) - sim.Local(s));
        worst = std::max(worst, err);
        EXPECT_NEAR(static_cast<double>(cs->ServerMicrosNow()), static_cast<double>(s), 100)
            << "seed " << seed << " at " << (localNow - kEpochMicros) / 1'000'000 << " s";
      }
    }
    // Round trips of 200-2000 µs start out degraded and end up good.
    EXPECT_EQ(grades.front(), QualityDegraded) << "seed " << seed;
    EXPECT_EQ(grades.back(), QualityGood) << "seed " << seed;
    EXPECT_LE(worst, 100) << "seed " << seed;
  }
}

// NTP steps the wall clock of a board without a real-time clock after ten
// bursts. The player reads a clock built on that wall clock but advanced by a
// steady one; the server clock is 3 s ahead and 20 ppm fast, one exchange
// every 10 s with round trips of 200-2000 µs.
TEST(ClockSync, AWallClockStepLeavesTheMappingAlone) {
  using std::chrono::nanoseconds;
  struct Run {
    double worst = 0;           // µs, over the whole run
    double worstAfterStep = 0;  // µs
  };
  // The player reads `player` (the steady clock built on the wall clock, or
  // the wall clock itself); the error is how far a server instant maps from
  // the player's own reading at that instant.
  const auto simulate = [](nanoseconds step, bool steady) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> rttDist(200, 2000);
    std::uniform_real_distribution<double> share(0.45, 0.55);
    std::uniform_real_distribution<double> holdDist(20, 200);
    const std::int64_t stepAt = kEpochMicros + 105'000'000;  // between bursts 10 and 11
    const std::int64_t stepMicros = std::chrono::duration_cast<microseconds>(step).count();
    double trueNow = static_cast<double>(kEpochMicros);
    const auto wallAt = [&](double t) {
      return static_cast<std::int64_t>(std::llround(t)) + (t >= stepAt ? stepMicros : 0);
    };
    const base::LocalClock local(
        [&] { return system_clock::time_point(microseconds(wallAt(trueNow))); },
        [&] {
          return nanoseconds(std::llround((trueNow - kEpochMicros) * 1000) + 7'200'000'000'000);
        });
    const auto player = [&](double t) {
      trueNow = t;
      return steady ? local.Micros() : wallAt(t);
    };
    const auto server = [](double t) {
      return static_cast<std::int64_t>(std::llround(t + 3'000'000 + 20e-6 * (t - kEpochMicros)));
    };
    const auto cs = NewClockSyncWithConfig(DefaultTimeFilterConfig(), [&] {
      return system_clock::time_point(microseconds(player(trueNow)));
    });
    Run run;
    for (int burst = 0; burst < 40; ++burst) {
      const double start = static_cast<double>(kEpochMicros) + burst * 10e6;
      const double rtt = rttDist(rng);
      const double up = rtt * share(rng);
      const double hold = holdDist(rng);
      cs->ProcessSyncResponse(player(start), server(start + up), server(start + up + hold),
                              player(start + rtt + hold));
      for (int i = 1; i <= 20; ++i) {  // every 500 ms until the next burst
        const double t = start + i * 500'000.0;
        const std::int64_t mine = player(t);
        const double err =
            std::fabs(static_cast<double>(toMicros(cs->ServerToLocalTime(server(t))) - mine));
        run.worst = std::max(run.worst, err);
        if (t >= stepAt) run.worstAfterStep = std::max(run.worstAfterStep, err);
      }
    }
    return run;
  };
  for (const nanoseconds step :
       {nanoseconds(std::chrono::seconds(1)), nanoseconds(std::chrono::milliseconds(-50))}) {
    const Run steady = simulate(step, true);
    EXPECT_LT(steady.worst, 1000) << "step " << step.count() << " ns";
    // The same run on the wall clock itself goes far off: the harness sees
    // what a step does.
    const Run wall = simulate(step, false);
    EXPECT_GT(wall.worstAfterStep, 1000) << "step " << step.count() << " ns";
    EXPECT_LT(steady.worstAfterStep * 20, wall.worstAfterStep);
  }
}

// Conversions run on many tasks while exchanges are processed.
TEST(ClockSync, ConcurrentReadersAndWriter) {
  const auto cs = NewClockSync();
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      std::uint64_t sink = 0;  // unsigned: wraps instead of overflowing
      for (int i = 0; i < 20'000; ++i) {
        sink += static_cast<std::uint64_t>(cs->ServerMicrosNow());
        sink += static_cast<std::uint64_t>(cs->GetStats().first);
        sink += static_cast<std::uint64_t>(
            cs->ServerToLocalTime(kEpochMicros).time_since_epoch().count());
      }
      EXPECT_NE(sink, 1u);  // keeps the calls from being optimised away
    });
  }
  for (int i = 1; i <= 2000; ++i) {
    const std::int64_t t = kEpochMicros + i * 10'000'000LL;
    cs->ProcessSyncResponse(t, t + 3'000'100, t + 3'000'150, t + 250);
  }
  readers.clear();
  EXPECT_EQ(cs->GetStats(), std::make_pair(std::int64_t{200}, QualityGood));
  EXPECT_EQ(toMicros(cs->ServerToLocalTime(kEpochMicros + 3'000'000)), kEpochMicros);
}

}  // namespace
}  // namespace tessavox::sync
