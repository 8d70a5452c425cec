// The synchronization bed's measuring, on made-up recordings and readings:
// a fault here would pass or fail players for the bed's own reasons.

#include "tests/sync_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/sync_bed.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox::syncbed {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;

// 30 s of a 1 kHz tone at 0.25, 16-bit quantised as PCM 16 plays it, with
// a click on every second, after 2 s of silence; faults in the tone at the
// given seconds: a repeated frame, a skipped frame, a cut to silence.
device::testbeds::Recording toneRecording(std::vector<std::pair<double, char>> faults) {
  device::testbeds::Recording r;
  r.sampleRate = kRate;
  r.channels = 1;
  const int64_t silence = 2 * kRate;
  int64_t phase = 0;
  for (int64_t f = 0; f < 32 * kRate; ++f) {
    float x = 0;
    if (f >= silence) {
      x = static_cast<float>(std::round(0.25 * 32767 * std::sin(2 * M_PI * 1000 * phase / kRate)) /
                             32767);
      if ((f - silence) % kRate == 0) x = 1;
      ++phase;
    }
    for (const auto& [at, kind] : faults) {
      if (f != static_cast<int64_t>(at * kRate)) continue;
      if (kind == 'r') --phase;
      if (kind == 's') ++phase;
      if (kind == 'c') x = 0;
    }
    r.samples.push_back(x);
  }
  return r;
}

TEST(DiscontinuityTest, CountsStepsASineDoesNotMakeAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, char>> faults;
    size_t expected;
  };
  // The tone starts at 2 s: the first 10 s of it are left out. The faults
  // lie off the sine's peaks, where a step shows.
  const Case cases[] = {
      {"a steady tone with clicks", {}, 0},
      {"a repeated frame", {{15.0101, 'r'}}, 1},
      {"a skipped frame", {{17.0203, 's'}}, 1},
      {"a cut sample", {{20.5051, 'c'}}, 1},
      {"two apart, and one in the first 10 s", {{5.0101, 'r'}, {21.3, 's'}, {25.7, 'r'}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const device::testbeds::Recording r = toneRecording(c.faults);
    const std::vector<int64_t> clicks = FindClicks(r, 0, 0.45f);
    ASSERT_EQ(clicks.size(), 30u);
    EXPECT_EQ(FindDiscontinuities(r, 0, clicks, ToneCheck{}).size(), c.expected);
  }
}

TEST(TimelineTest, FollowsTheMedianReadingPastStraysAndJitter) {
  // Every 2 ms for 4 s: the wall clock 1 s ahead of the stream, ±30 µs of
  // jitter, and one reading in 25 late by 5 ms (a read that waited).
  const int64_t origin = 1'700'000'000'000'000;
  std::vector<Timeline::Reading> readings;
  for (int64_t k = 0; k < 2000; ++k) {
    const int64_t streamUs = k * 2000;
    const int64_t jitter = (k * 7919) % 61 - 30;
    const int64_t late = k % 25 == 0 ? 5000 : 0;
    readings.push_back({streamUs, origin + 1'000'000 + streamUs + jitter + late});
  }
  const Timeline timeline(readings, kRate);
  for (const int64_t frame : {int64_t{0}, int64_t{48000}, int64_t{191999}}) {
    const double expected =
        static_cast<double>(origin) + 1e6 + static_cast<double>(frame) * 1e6 / kRate;
    EXPECT_NEAR(timeline.WallMicrosOf(frame), expected, 30) << frame;
  }
  // The late ones lie beyond the 95th percentile.
  EXPECT_LE(timeline.JitterUs(), 60);
  EXPECT_GE(timeline.JitterUs(), 20);
}

TEST(FindClicksTest, FindsTheFirstLoudFrameOfEachClickPerChannel) {
  device::testbeds::Recording r{kRate, 2, std::vector<float>(3 * kRate * 2)};
  for (size_t f = 0; f < r.frames(); ++f) {
    const auto tone = static_cast<float>(0.25 * std::sin(2 * M_PI * 1000.0 * f / kRate));
    r.samples[2 * f] = r.samples[2 * f + 1] = tone;
  }
  const auto click = [&](size_t frame, uint32_t channel, float value) {
    r.samples[2 * frame + channel] = value;
  };
  click(0, 0, 1);
  click(48000, 0, -0.9f);  // a click may come out inverted
  click(48001, 0, 1);      // the same click, one frame on
  click(96007, 0, 1);
  click(47990, 1, 0.99f);
  EXPECT_THAT(FindClicks(r, 0, 0.6f), ::testing::ElementsAre(0, 48000, 96007));
  EXPECT_THAT(FindClicks(r, 1, 0.6f), ::testing::ElementsAre(47990));
}

TEST(PlaceClicksTest, LatenessIsAgainstTheServerSecondOnTheWallClock) {
  trial::TrialConfig config;
  config.listen = "127.0.0.1:0";
  config.clockOffsetMs = 12'345;
  config.clockDriftPpm = 100;
  auto server = trial::NewTrialServer(config);
  ASSERT_TRUE(server) << server.error().Message();
  // The wall-clock instant of a server second not far off, and 6 s of a
  // timeline whose frame 48000 plays 2.5 ms after it.
  const int64_t second = (*server)->ServerMicrosNow() / 1'000'000 + 3;
  const int64_t secondWall = (*server)->WallMicrosAt(second * 1'000'000);
  std::vector<Timeline::Reading> readings;
  for (int64_t k = 0; k < 3000; ++k) {
    readings.push_back({k * 2000, secondWall - 1'000'000 + 2500 + k * 2000});
  }
  // Then each click 0.3 s later than the one before: the lateness goes past
  // half a second and on.
  const auto clicks = PlaceClicks({48000, 96000, 96000 + 62400, 96000 + 2 * 62400},
                                  Timeline(readings, kRate), **server);
  ASSERT_EQ(clicks.size(), 4u);
  EXPECT_EQ(clicks[0].second, second);
  EXPECT_NEAR(clicks[0].latenessMs, 2.5, 0.002);
  EXPECT_EQ(clicks[1].second, second + 1);
  // A second of the server clock is 100 µs shorter on the wall clock.
  EXPECT_NEAR(clicks[1].latenessMs, 2.6, 0.002);
  EXPECT_EQ(clicks[2].second, second + 2);
  EXPECT_NEAR(clicks[2].latenessMs, 302.7, 0.002);
  EXPECT_EQ(clicks[3].second, second + 3);
  EXPECT_NEAR(clicks[3].latenessMs, 602.8, 0.002);
}

// Player 1 stalls after its third click; player 2 plays on, 10 frames later.
Report stalledReport(const std::vector<double>& player1Lateness) {
  Report report;
  report.scenario = {.name = "stall", .together = 10s, .stallAt = 3s, .stall = 200ms};
  const double t0 = 1'700'000'000e6;
  for (size_t k = 0; k < player1Lateness.size(); ++k) {
    const double wall = t0 + static_cast<double>(k) * 1e6 + player1Lateness[k] * 1000;
    const auto frame = static_cast<int64_t>(k) * kRate;
    report.clicks[0].push_back({static_cast<int64_t>(k), frame, wall, player1Lateness[k]});
    report.clicks[1].push_back({static_cast<int64_t>(k), frame + 10, wall, 0.2});
  }
  report.stall = {static_cast<int64_t>(t0 + 2.5e6), static_cast<int64_t>(t0 + 2.7e6)};
  return report;
}

TEST(MeasureTest, StallIsLeftOutOfTheFiguresAndTimedForTheRecovery) {
  const Goals goals{.differenceP95Ms = 1,
                    .differenceMaxMs = 1,
                    .latenessMs = 1,
                    .recoveryS = 2,
                    .discontinuities = 0};
  // Clicks 3 and 4 fall between the stop and the end of the allowed
  // recovery; 4 is the first back within the bound.
  const auto report = stalledReport({0.1, -0.3, 0.2, 200, 0.9, 0.4, -0.2, 0.3, 0.1, 0.2});
  const Figures f = Measure(report, goals);
  EXPECT_EQ(f.players[0].clicks, 8u);
  EXPECT_DOUBLE_EQ(f.players[0].latenessMinMs, -0.3);
  EXPECT_DOUBLE_EQ(f.players[0].latenessMaxMs, 0.4);
  EXPECT_EQ(f.players[1].clicks, 10u);
  EXPECT_EQ(f.pairs, 8u);
  EXPECT_NEAR(f.differenceMaxMs, 10.0 / 48, 1e-9);
  ASSERT_TRUE(f.recoveryS);
  EXPECT_NEAR(*f.recoveryS, 1.3, 0.001);
  EXPECT_THAT(Judge(report, goals), ::testing::IsEmpty());
}

TEST(MeasureTest, RecoveryCountsOnlyOnceThePlayerStaysWithinTheBound) {
  const Goals goals{.differenceP95Ms = 1,
                    .differenceMaxMs = 1,
                    .latenessMs = 1,
                    .recoveryS = 5,
                    .discontinuities = 0};
  struct Case {
    std::vector<double> lateness;
    std::optional<double> recoveryS;
  };
  const Case cases[] = {
      // Within, out again, then back for good from click 5.
      {{0.1, 0.1, 0.1, 0.5, 3, 0.2, 0.1, 0.1, 0.1, 0.1}, 2.3},
      {{0.1, 0.1, 0.1, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 8}, std::nullopt},
      {{0.1, 0.1, 0.1}, std::nullopt},  // nothing after the resume
  };
  for (const Case& c : cases) {
    const Figures f = Measure(stalledReport(c.lateness), goals);
    ASSERT_EQ(f.recoveryS.has_value(), c.recoveryS.has_value());
    if (c.recoveryS) {
      EXPECT_NEAR(*f.recoveryS, *c.recoveryS, 0.01);
    }
  }
}

TEST(QuantileTest, NearestRank) {
  EXPECT_EQ(Quantile({}, 0.95), 0);
  EXPECT_EQ(Quantile({3, 1, 2}, 0.5), 2);
  EXPECT_EQ(Quantile({3, 1, 2}, 1), 3);
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  EXPECT_EQ(Quantile(hundred, 0.95), 95);
}

}  // namespace
}  // namespace tessavox::syncbed
