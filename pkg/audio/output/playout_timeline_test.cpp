// The timeline against a simulated sound server: a device that asks for a
// period at a time and reports its delay, fed the way the scheduler feeds the
// sink. Every sample carries its frame's number, so the instant each frame
// leaves can be compared with the instant it was due.

#include "pkg/audio/output/playout_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace tessavox::output {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kBufferFrames = 960;  // 20 ms

struct SimConfig {
  int64_t delayNs = 40 * kMs;      // the sound server's delay
  int64_t jitterNs = 0;            // of its reports, uniformly ±
  int64_t periodFrames = 480;      // asked for per callback
  double deviceRatePpm = 0;        // the sound card's clock against ours
  double serverRatePpm = 0;        // the server's clock: play times drift
  int64_t firstDueNs = 100 * kMs;  // of frame 0
};

struct Played {
  int64_t frame = 0;    // the frame's number in the stream
  int64_t errorNs = 0;  // left minus due: > 0 late
  int64_t atNs = 0;     // when it left
};

class Sim {
 public:
  explicit Sim(SimConfig c) : c_(c), jitter_(-c.jitterNs, c.jitterNs) {}

  // Runs the device until `untilNs`; the producer writes each buffer 50 ms
  // before it has to reach the sink, as far as the ring has room.
  void RunUntil(int64_t untilNs) {
    while (now_ < untilNs) Step();
  }

  void Step() {
    feed();
    std::vector<int32_t> out(static_cast<std::size_t>(c_.periodFrames * kChannels));
    const int64_t reported = c_.delayNs + (c_.jitterNs > 0 ? jitter_(random_) : 0);
    const int64_t leave = now_ + c_.delayNs;
    timeline_.Fill(ring_, out, now_ + reported);
    for (int64_t j = 0; j < c_.periodFrames; ++j) {
      const int32_t v = out[static_cast<std::size_t>(j * kChannels)];
      if (v == 0) continue;
      const int64_t frame = v - 1;
      const int64_t at = leave + j * 1'000'000'000 / kRate;
      const Played p{frame, at - dueOf(frame), at};
      if (!first_) first_ = p;
      if (at >= measureFrom_) worst_ = std::max(worst_, std::abs(p.errorNs));
      ++playedFrames_;
    }
    now_ += static_cast<int64_t>(static_cast<double>(c_.periodFrames) * 1e9 / kRate *
                                 (1 + c_.deviceRatePpm * 1e-6));
  }

  // Moves the next buffers' play times by `ns`, as a clear followed by a
  // stream position elsewhere would.
  void JumpPlayTimes(int64_t ns) {
    jumpFrom_ = nextFrame_;
    jumpNs_ += ns;
  }
  // The device and the producer stop for `ns`, as a stopped process would.
  void Stall(int64_t ns) { now_ += ns; }

  int64_t dueOf(int64_t frame) const {
    const double base = static_cast<double>(frame) * 1e9 / kRate * (1 - c_.serverRatePpm * 1e-6);
    return c_.firstDueNs + static_cast<int64_t>(base) + (frame >= jumpFrom_ ? jumpNs_ : 0);
  }

  std::optional<Played> first() const { return first_; }
  int64_t playedFrames() const { return playedFrames_; }
  PlayoutCorrections corrections() const { return timeline_.Corrections(); }

  // The largest error among frames that leave from `fromNs` on.
  void MeasureFrom(int64_t fromNs) {
    measureFrom_ = fromNs;
    worst_ = 0;
  }
  int64_t worst() const { return worst_; }

 private:
  void feed() {
    for (;;) {
      const int64_t due = dueOf(nextFrame_);
      if (due - c_.delayNs - 50 * kMs > now_) return;
      if (ring_.Size() - ring_.Count() < kBufferFrames * kChannels) return;
      std::vector<int32_t> samples;
      for (int64_t f = 0; f < kBufferFrames; ++f) {
        for (int ch = 0; ch < kChannels; ++ch) {
          samples.push_back(static_cast<int32_t>(nextFrame_ + f + 1));
        }
      }
      timeline_.Mark(ring_.WrittenCount(), due);
      ring_.Write(samples);
      nextFrame_ += kBufferFrames;
    }
  }

  SimConfig c_;
  RingBuffer ring_{kRate * kChannels * 80 / 1000};
  PlayoutTimeline timeline_{kRate, kChannels};
  int64_t now_ = 0;
  int64_t nextFrame_ = 0;
  int64_t jumpFrom_ = INT64_MAX;
  int64_t jumpNs_ = 0;
  std::optional<Played> first_;
  int64_t playedFrames_ = 0;
  int64_t measureFrom_ = 0;
  int64_t worst_ = 0;
  std::mt19937_64 random_{7};
  std::uniform_int_distribution<int64_t> jitter_;
};

constexpr int64_t kFrameNs = 1'000'000'000 / kRate + 1;

TEST(PlayoutTimelineTest, TheFirstFrameLeavesAtItsPlayTime) {
  struct Case {
    const char* name;
    int64_t firstDueNs;
    int64_t delayNs;
    bool late;  // the start is too late to be heard whole
  };
  for (const Case& c :
       {Case{"early, within a period", 45 * kMs, 40 * kMs, false},
        Case{"early, several periods", 300 * kMs, 40 * kMs, false},
        Case{"late", 30 * kMs, 40 * kMs, true}, Case{"far too late", -200 * kMs, 60 * kMs, true}}) {
    SCOPED_TRACE(c.name);
    Sim sim({.delayNs = c.delayNs, .firstDueNs = c.firstDueNs});
    sim.RunUntil(2'000 * kMs);
    ASSERT_TRUE(sim.first());
    EXPECT_LE(std::abs(sim.first()->errorNs), kFrameNs) << "frame " << sim.first()->frame;
    if (!c.late) {
      EXPECT_EQ(sim.first()->frame, 0);
    }
    EXPECT_LE(sim.worst(), kFrameNs);
    EXPECT_EQ(sim.corrections().resyncs, 0);
  }
}

TEST(PlayoutTimelineTest, AudioFarTooLateIsDroppedAndCounted) {
  Sim sim({.delayNs = 60 * kMs, .firstDueNs = -200 * kMs});
  sim.RunUntil(1'000 * kMs);
  // 200 ms late at the start plus the 60 ms delay: the first buffers are gone.
  EXPECT_GE(sim.corrections().lateBuffers, 1);
  EXPECT_LE(sim.worst(), kFrameNs);
}

TEST(PlayoutTimelineTest, FollowsAServerClockThatRunsFastOrSlow) {
  struct Case {
    double serverPpm, devicePpm;
  };
  for (const Case& c : {Case{100, 0}, Case{-100, 0}, Case{0, 150}, Case{-300, 200}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.serverPpm << " ppm server, " << c.devicePpm << " ppm device");
    Sim sim({.jitterNs = 1 * kMs, .deviceRatePpm = c.devicePpm, .serverRatePpm = c.serverPpm});
    sim.RunUntil(20'000 * kMs);
    sim.MeasureFrom(20'000 * kMs);
    sim.RunUntil(120'000 * kMs);
    // After the controller has settled, the error stays well inside 0.5 ms
    // although the delay reports jitter by a millisecond.
    EXPECT_LE(sim.worst(), 500'000);
    const PlayoutCorrections corr = sim.corrections();
    EXPECT_EQ(corr.resyncs, 0);
    // One frame per 1/(rate·ppm) seconds, give or take the settling.
    const double expected = std::abs(c.serverPpm + c.devicePpm) * 1e-6 * kRate * 120;
    EXPECT_NEAR(static_cast<double>(corr.inserted + corr.dropped), expected, expected * 0.3 + 20);
  }
}

TEST(PlayoutTimelineTest, AJumpBeyondTheLimitIsCorrectedAtOnce) {
  for (const int64_t jump : {30 * kMs, -30 * kMs}) {
    SCOPED_TRACE(jump);
    Sim sim({});
    sim.RunUntil(2'000 * kMs);
    sim.JumpPlayTimes(jump);
    sim.RunUntil(2'300 * kMs);
    sim.MeasureFrom(2'300 * kMs);
    sim.RunUntil(4'000 * kMs);
    EXPECT_EQ(sim.corrections().resyncs, 1);
    // Soon after the jump has reached the device, on time again.
    EXPECT_LE(sim.worst(), kFrameNs);
  }
}

TEST(PlayoutTimelineTest, AStallLeavesNoBacklog) {
  Sim sim({});
  sim.RunUntil(2'000 * kMs);
  sim.Stall(200 * kMs);
  sim.RunUntil(2'400 * kMs);
  sim.MeasureFrom(2'400 * kMs);
  sim.RunUntil(3'000 * kMs);
  EXPECT_GE(sim.corrections().lateBuffers, 1);
  EXPECT_LE(sim.worst(), kFrameNs);
}

TEST(PlayoutTimelineTest, UntimedSamplesPlayAsTheyCome) {
  RingBuffer ring(16);
  PlayoutTimeline timeline(kRate, kChannels);
  timeline.Mark(0, PlayoutTimeline::kUntimed);
  const std::vector<int32_t> in = {1, 2, 3, 4, 5, 6};
  ring.Write(in);
  std::vector<int32_t> out(8, -1);
  timeline.Fill(ring, out, 123 * kMs);
  EXPECT_EQ(out, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 0, 0}));
  // Timed samples without a known delay too.
  timeline.Mark(ring.WrittenCount(), 5 * kMs);
  ring.Write(in);
  timeline.Fill(ring, out, std::nullopt);
  EXPECT_EQ(out, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 0, 0}));
}

}  // namespace
}  // namespace tessavox::output
