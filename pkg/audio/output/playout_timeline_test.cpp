// The timeline against a simulated sound server: a device that asks for a
// period at a time and reports its delay, fed the way the sink feeds it
// (through the rate converter at the timeline's ratio). Every sample carries
// its frame's number (modulo a wrap), a ramp that the converter's
// interpolation keeps, so
// the instant each frame leaves can be compared with the instant it was due.

#include "pkg/audio/output/playout_timeline.h"

#include "pkg/audio/output/rate_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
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
  // How often the sound server tells its delay; in between the sink runs on
  // from the last report at the nominal rate. 0: at every callback.
  int64_t reportEveryNs = 0;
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
  // Runs until the sound server has told its delay `n` more times.
  void RunReports(int64_t n) {
    const int64_t until = reports_ + n;
    while (reports_ < until) Step();
  }
  int64_t now() const { return now_; }

  void Step() {
    feed();
    std::vector<int32_t> out(static_cast<std::size_t>(c_.periodFrames * kChannels));
    if (c_.reportEveryNs == 0 || now_ - reportedAt_ >= c_.reportEveryNs) {
      const int64_t delay = c_.delayNs + misreportNs_ + std::exchange(onceNs_, 0) +
                            (c_.jitterNs > 0 ? jitter_(random_) : 0);
      reportedAt_ = now_;
      reportedLeave_ = now_ + delay;
      ++reports_;
    }
    const int64_t leave = now_ + c_.delayNs;
    timeline_.Fill(ring_, out, reportedLeave_ + std::exchange(glitchNs_, 0), now_);
    reportedLeave_ += c_.periodFrames * 1'000'000'000 / kRate;
    for (int64_t j = 0; j < c_.periodFrames; ++j) {
      const int32_t v = out[static_cast<std::size_t>(j * kChannels)];
      if (v == 0) continue;
      const std::optional<int64_t> decoded = decode(v);
      if (!decoded) continue;
      const int64_t frame = *decoded;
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
  // The sound server's delay changes by `ns` at once, as when its own
  // thread stalled: frames leave that much later (or earlier) than before.
  void StepDelay(int64_t ns) { c_.delayNs += ns; }
  // The server's reports say its delay is `ns` more than it is, as a report
  // stamped late says; the frames leave as before.
  void MisreportDelay(int64_t ns) { misreportNs_ = ns; }
  // Only the next report does, as a device thread woken late reads its
  // delay late once.
  void MisreportOnce(int64_t ns) { onceNs_ = ns; }
  // The next callback alone is told a delay `ns` off, whenever the sound
  // server reported.
  void GlitchOnce(int64_t ns) { glitchNs_ = ns; }
  // The device and the producer stop for `ns`, as a stopped process would.
  void Stall(int64_t ns) { now_ += ns; }

  int64_t dueOf(int64_t frame) const {
    const double base = static_cast<double>(frame) * 1e9 / kRate * (1 - c_.serverRatePpm * 1e-6);
    return c_.firstDueNs + static_cast<int64_t>(base) + (frame >= jumpFrom_ ? jumpNs_ : 0);
  }

  std::optional<Played> first() const { return first_; }
  int64_t playedFrames() const { return playedFrames_; }
  PlayoutCorrections corrections() const { return timeline_.Corrections(); }
  double ratio() const { return timeline_.Ratio(); }
  bool resampling() const { return converter_->Resampling(); }

  // The largest error among frames that leave from `fromNs` on.
  void MeasureFrom(int64_t fromNs) {
    measureFrom_ = fromNs;
    worst_ = 0;
  }
  int64_t worst() const { return worst_; }
  // The ratios the buffers were converted at, and their fastest change
  // from one buffer to the next, per second.
  void ResetRatioSteps() {
    largestRatioChange_ = 0;
    lowestRatio_ = highestRatio_ = lastRatio_;
  }
  double largestRatioChange() const { return largestRatioChange_; }
  double lowestRatio() const { return lowestRatio_; }
  double highestRatio() const { return highestRatio_; }

 private:
  void feed() {
    for (;;) {
      const int64_t due = dueOf(nextFrame_);
      if (due - c_.delayNs - 50 * kMs > now_) return;
      if (ring_.Size() - ring_.Count() <
          converter_->MaxOutputFrames(kBufferFrames, due, timeline_.Ratio()) * kChannels) {
        return;
      }
      std::vector<int32_t> samples;
      for (int64_t f = 0; f < kBufferFrames; ++f) {
        for (int ch = 0; ch < kChannels; ++ch) {
          samples.push_back(static_cast<int32_t>((nextFrame_ + f) % kWrap + kBase));
        }
      }
      const double ratio = timeline_.Ratio();
      if (lastConvertNs_ < now_) {
        largestRatioChange_ =
            std::max(largestRatioChange_, std::abs(ratio - lastRatio_) * 1e9 /
                                              static_cast<double>(now_ - lastConvertNs_));
      }
      lowestRatio_ = std::min(lowestRatio_, ratio);
      highestRatio_ = std::max(highestRatio_, ratio);
      lastRatio_ = ratio;
      lastConvertNs_ = now_;
      const RateConverter::Converted out = converter_->Convert(samples, due, ratio);
      timeline_.Mark(ring_.WrittenCount(), out.dueNs, out.nsPerFrame);
      ring_.Write(out.samples);
      nextFrame_ += kBufferFrames;
    }
  }

  // The frame whose number modulo kWrap a sample holds: the one nearest to
  // the frame before. Where the converter smears a wrap, the values are no
  // frame's; a run of them that long is a skip instead.
  std::optional<int64_t> decode(int32_t v) {
    const int64_t r = v - kBase;
    if (!last_) {
      last_ = r;
      return r;
    }
    const int64_t expected = *last_ + 1;
    const int64_t phase = expected % kWrap;
    if (phase < kSmear || phase > kWrap - kSmear) {
      last_ = expected;
      return std::nullopt;
    }
    int64_t delta = (r - expected % kWrap) % kWrap;
    if (delta >= kWrap / 2) delta -= kWrap;
    if (delta < -kWrap / 2) delta += kWrap;
    if (std::abs(delta) > 100 && ++rejected_ < 100) return std::nullopt;
    rejected_ = 0;
    last_ = expected + delta;
    return last_;
  }

  // Frame numbers wrap: a converter's gain is one only to a few ppm.
  static constexpr int64_t kWrap = 1 << 16;
  static constexpr int64_t kBase = 1000;
  static constexpr int64_t kSmear = 128;
  std::optional<int64_t> last_;
  int rejected_ = 0;

  SimConfig c_;
  RingBuffer ring_{kRate * kChannels * 80 / 1000};
  PlayoutTimeline timeline_{kRate, kChannels};
  std::unique_ptr<RateConverter> converter_ = std::move(*RateConverter::New(kRate, kChannels));
  int64_t now_ = 0;
  int64_t nextFrame_ = 0;
  int64_t jumpFrom_ = INT64_MAX;
  int64_t jumpNs_ = 0;
  int64_t misreportNs_ = 0;
  int64_t onceNs_ = 0;
  int64_t glitchNs_ = 0;
  int64_t reportedAt_ = INT64_MIN / 2;
  int64_t reportedLeave_ = 0;  // of the next callback's first frame
  int64_t reports_ = 0;
  std::optional<Played> first_;
  int64_t playedFrames_ = 0;
  int64_t measureFrom_ = 0;
  int64_t worst_ = 0;
  double lastRatio_ = 1;
  int64_t lastConvertNs_ = 0;
  double largestRatioChange_ = 0;
  double lowestRatio_ = 1;
  double highestRatio_ = 1;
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

TEST(PlayoutTimelineTest, FollowsDriftByResamplingWithoutSteps) {
  struct Case {
    double serverPpm, devicePpm;
    // A sound server that tells its delay only now and then, with little
    // jitter: the sound card's drift shows at each report.
    int64_t reportEveryNs = 0;
  };
  for (const Case& c :
       {Case{100, 0}, Case{-100, 0}, Case{0, 150}, Case{-300, 200}, Case{1000, 0}, Case{0, -1000},
        Case{100, 0, 1'500 * kMs}, Case{-100, 300, 1'500 * kMs}, Case{0, -300, 1'500 * kMs}}) {
    SCOPED_TRACE(::testing::Message() << c.serverPpm << " ppm server, " << c.devicePpm
                                      << " ppm device, reports every " << c.reportEveryNs);
    Sim sim({.jitterNs = c.reportEveryNs > 0 ? 50'000 : 1 * kMs,
             .deviceRatePpm = c.devicePpm,
             .serverRatePpm = c.serverPpm,
             .reportEveryNs = c.reportEveryNs});
    sim.RunUntil(30'000 * kMs);
    const PlayoutCorrections settled = sim.corrections();
    sim.MeasureFrom(30'000 * kMs);
    sim.RunUntil(110'000 * kMs);
    // After the follower has settled, the error stays well inside 0.5 ms
    // although the delay reports jitter by a millisecond.
    EXPECT_LE(sim.worst(), 500'000);
    const PlayoutCorrections corr = sim.corrections();
    EXPECT_EQ(corr.resyncs, 0);
    EXPECT_EQ(corr.dropped, settled.dropped) << "no frame skipped while following";
    EXPECT_TRUE(sim.resampling());
    // The ratio found is the drift's: the sound card's frames per ours.
    // Give or take what the jitter moves it by.
    EXPECT_NEAR((sim.ratio() - 1) * 1e6, -(c.devicePpm + c.serverPpm), 60);
  }
}

TEST(PlayoutTimelineTest, WithoutDriftTheRatioStaysExactlyOne) {
  // Minutes of callbacks whose delay reports jitter as a sound server's do.
  for (const int64_t jitter : {int64_t{0}, int64_t{100'000}, int64_t{250'000}}) {
    SCOPED_TRACE(jitter);
    Sim sim({.jitterNs = jitter});
    sim.RunUntil(180'000 * kMs);
    EXPECT_EQ(sim.ratio(), 1.0);
    EXPECT_FALSE(sim.resampling());
    const PlayoutCorrections corr = sim.corrections();
    EXPECT_EQ(corr.resyncs, 0);
    // Only at the start, before the first frame is heard, by its reading.
    EXPECT_LE(corr.dropped, jitter / kFrameNs + 1);
    EXPECT_LE(sim.worst(), jitter + kFrameNs);
  }
}

TEST(PlayoutTimelineTest, AGapIsPaddedAtOnceAndAJumpBackResyncs) {
  struct Case {
    int64_t jumpNs;
    int64_t resyncs;
  };
  // A missing 20 ms buffer, a longer gap, and play times that jump back.
  for (const Case c : {Case{20 * kMs, 0}, Case{30 * kMs, 0}, Case{-30 * kMs, 1}}) {
    SCOPED_TRACE(c.jumpNs);
    Sim sim({});
    sim.RunUntil(2'000 * kMs);
    sim.JumpPlayTimes(c.jumpNs);
    sim.MeasureFrom(2'000 * kMs + (c.jumpNs > 0 ? 0 : 300 * kMs));
    sim.RunUntil(4'000 * kMs);
    EXPECT_EQ(sim.corrections().resyncs, c.resyncs);
    // A gap is silence at once; a jump back on time again once it has
    // reached the device.
    EXPECT_LE(sim.worst(), kFrameNs);
    EXPECT_FALSE(sim.resampling());
  }
}

// Where a step shows: in the play times of the frames queued, with the
// server's reports running on (a stall of the process, a clock estimate
// that moved), or in the server's reports, which the follower believes only
// once they hold for kJumpConfirm.
enum class StepIn { kPlayTimes, kDelay };

void applyStep(Sim& sim, StepIn in, int64_t ns) {
  // Play times that come earlier leave the frames late.
  if (in == StepIn::kPlayTimes) {
    sim.JumpPlayTimes(-ns);
  } else {
    sim.StepDelay(ns);
  }
}

constexpr int64_t confirmation(StepIn in) {
  return in == StepIn::kDelay ? PlayoutTimeline::kJumpConfirm.count() : 0;
}

TEST(PlayoutTimelineTest, AStepIsCaughtUpByResamplingWithinASecond) {
  struct Case {
    StepIn in;
    int64_t stepNs;
    double devicePpm;
  };
  // Steps as a stall leaves them, with and without a drift that the slow
  // loop has settled on before. Play times that come later are a gap,
  // padded by the converter: those steps are late ones.
  for (const Case c :
       {Case{StepIn::kPlayTimes, 5 * kMs, 0}, Case{StepIn::kPlayTimes, 15 * kMs, 0},
        Case{StepIn::kPlayTimes, 15 * kMs, 300}, Case{StepIn::kPlayTimes, 10 * kMs, -500},
        Case{StepIn::kDelay, 5 * kMs, 0}, Case{StepIn::kDelay, -5 * kMs, 0},
        Case{StepIn::kDelay, 15 * kMs, 0}, Case{StepIn::kDelay, -15 * kMs, 0},
        Case{StepIn::kDelay, 15 * kMs, 300}, Case{StepIn::kDelay, -10 * kMs, -500}}) {
    SCOPED_TRACE(::testing::Message() << (c.in == StepIn::kDelay ? "delay " : "play times ")
                                      << c.stepNs << " ns step, " << c.devicePpm << " ppm");
    Sim sim({.jitterNs = 500'000, .deviceRatePpm = c.devicePpm});
    sim.RunUntil(30'000 * kMs);
    const double before = sim.ratio();
    applyStep(sim, c.in, c.stepNs);
    sim.ResetRatioSteps();
    const int64_t from = 30'000 * kMs + confirmation(c.in);
    sim.RunUntil(from + 1'000 * kMs);
    sim.MeasureFrom(from + 1'000 * kMs);
    sim.RunUntil(from + 10'000 * kMs);
    EXPECT_EQ(sim.corrections().resyncs, 0);
    EXPECT_LE(sim.worst(), 500'000);
    // A buffer's pitch differs from the one before's by a glide, not a jump.
    EXPECT_LE(sim.largestRatioChange(), PlayoutTimeline::kMaxRateChange * 1.01);
    // Within the catch-up's bound of the drift's rate.
    EXPECT_GE(sim.lowestRatio(), before - PlayoutTimeline::kCatchUpRate - 50e-6);
    EXPECT_LE(sim.highestRatio(), before + PlayoutTimeline::kCatchUpRate + 50e-6);
    EXPECT_GE(sim.highestRatio() - sim.lowestRatio(), 0.01) << "it caught up faster than drift";
    // The drift found before is the one held after.
    EXPECT_NEAR((sim.ratio() - before) * 1e6, 0, 60);
  }
}

TEST(PlayoutTimelineTest, AStepBeyondTheResyncLimitIsCorrectedAtOnce) {
  struct Case {
    StepIn in;
    int64_t stepNs;
  };
  for (const Case c : {Case{StepIn::kPlayTimes, 25 * kMs}, Case{StepIn::kDelay, 25 * kMs},
                       Case{StepIn::kDelay, -25 * kMs}}) {
    SCOPED_TRACE(::testing::Message()
                 << (c.in == StepIn::kDelay ? "delay " : "play times ") << c.stepNs);
    Sim sim({.jitterNs = 500'000});
    sim.RunUntil(2'000 * kMs);
    applyStep(sim, c.in, c.stepNs);
    const int64_t from = 2'000 * kMs + confirmation(c.in);
    sim.RunUntil(from + 300 * kMs);
    sim.MeasureFrom(from + 300 * kMs);
    sim.RunUntil(from + 2'000 * kMs);
    EXPECT_EQ(sim.corrections().resyncs, 1);
    EXPECT_LE(sim.worst(), 500'000 + kFrameNs);
  }
}

// Runs until `at` and measures from there on.
void settle(Sim& sim, int64_t at) {
  sim.RunUntil(at);
  sim.MeasureFrom(at);
  sim.ResetRatioSteps();
}

// Against a twin that heard the same reports but the false ones, settled
// alike: the sound never moved, nor did its pitch, but for the jitter of the
// one report that a jump is measured by.
void expectUnmoved(const Sim& sim, const Sim& twin, const PlayoutCorrections& settled) {
  EXPECT_LE(sim.worst(), twin.worst() + 50'000);
  EXPECT_NEAR((sim.lowestRatio() - twin.lowestRatio()) * 1e6, 0, 30);
  EXPECT_NEAR((sim.highestRatio() - twin.highestRatio()) * 1e6, 0, 30);
  const PlayoutCorrections corr = sim.corrections();
  EXPECT_EQ(corr.resyncs, 0);
  EXPECT_EQ(corr.dropped, settled.dropped);
}

// A sound server under load stamps a timing report late now and then: its
// delay seems to jump, and jumps back when the next report comes, while the
// sound never moved. Nothing may follow it; one that stays is followed once
// confirmed.
TEST(PlayoutTimelineTest, AJumpOfTheReportedDelayIsFollowedOnlyOnceConfirmed) {
  struct Case {
    int64_t jumpNs;
    int64_t lastsNs;  // then the reports are right again; 0: for good
    double devicePpm;
  };
  constexpr int64_t kAt = 30'000 * kMs;
  constexpr int64_t kConfirm = PlayoutTimeline::kJumpConfirm.count();
  for (const Case c :
       {Case{6 * kMs, 1'500 * kMs, 0}, Case{-6 * kMs, 1'500 * kMs, 0},
        Case{int64_t{2'300'000}, 600 * kMs, 0}, Case{int64_t{6'200'000}, 1'500 * kMs, 300},
        Case{25 * kMs, 1'000 * kMs, 0}, Case{6 * kMs, 0, 0}, Case{6 * kMs, 0, -300}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.jumpNs << " ns for " << c.lastsNs << " ns, " << c.devicePpm << " ppm");
    // Against a twin that hears the same jitter and no jump: what the slow
    // loop does meanwhile is not the jump's.
    Sim sim({.jitterNs = 100'000, .deviceRatePpm = c.devicePpm});
    Sim twin({.jitterNs = 100'000, .deviceRatePpm = c.devicePpm});
    for (Sim* s : {&sim, &twin}) settle(*s, kAt);
    const PlayoutCorrections settled = sim.corrections();
    sim.MisreportDelay(c.jumpNs);
    const int64_t until = c.lastsNs > 0 ? kAt + 10'000 * kMs : kAt + kConfirm - 20 * kMs;
    if (c.lastsNs > 0) {
      sim.RunUntil(kAt + c.lastsNs);
      sim.MisreportDelay(0);
    }
    sim.RunUntil(until);
    twin.RunUntil(until);
    expectUnmoved(sim, twin, settled);
    if (c.lastsNs > 0) continue;
    // Confirmed, the reports are believed: the frames leave as they say.
    sim.RunUntil(kAt + kConfirm + 1'000 * kMs);
    sim.MeasureFrom(kAt + kConfirm + 1'000 * kMs);
    sim.RunUntil(kAt + kConfirm + 5'000 * kMs);
    EXPECT_GE(sim.highestRatio() - sim.lowestRatio(), 0.01) << "caught up";
    EXPECT_NEAR(static_cast<double>(sim.worst()), static_cast<double>(c.jumpNs), 500'000);
    EXPECT_EQ(sim.corrections().resyncs, 0);
  }
}

// A sound server that tells its delay every 1.5 s, as the bed's does: under
// load now and then one report is off by a fraction of a millisecond to a
// few, or a run of them, each by another amount, while the sound never
// moves. The slow loop would follow even the smallest for as long as it
// stands, and a run is no report that stays.
TEST(PlayoutTimelineTest, FalseReportsOfASoundServerMoveNothing) {
  struct Case {
    const char* name;
    std::vector<int64_t> offBy;  // of the reports, one after the other
    double devicePpm;
    // One callback off by this, while the first false report stands.
    int64_t glitchNs = 0;
  };
  // Once the reports have told a sound card's drift.
  constexpr int64_t kAt = 120'000 * kMs;
  for (const Case& c : {
           Case{"one 0.8 ms late", {800'000}, 0},
           Case{"one 1.2 ms early", {-1'200'000}, 0},
           Case{"one 1.8 ms late, sound card 300 ppm fast", {1'800'000}, 300},
           Case{"one 6 ms late", {6 * kMs}, 0},
           Case{"one 1.2 ms late, and a glitch of 0.6 ms", {1'200'000}, 0, 600'000},
           Case{"one 1.2 ms late, and a glitch of -3 ms", {1'200'000}, 0, -3 * kMs},
           Case{"6 ms late, then 3 ms", {6 * kMs, 3 * kMs}, 0},
           Case{"6 ms late, then 3 ms, then 9 ms", {6 * kMs, 3 * kMs, 9 * kMs}, 0},
           Case{"a run, sound card 300 ppm slow",
                {2'400'000, 3'400'000, 2'500'000, 1'200'000},
                -300},
       }) {
    SCOPED_TRACE(c.name);
    const SimConfig config{
        .jitterNs = 20'000, .deviceRatePpm = c.devicePpm, .reportEveryNs = 1'500 * kMs};
    // Against a twin with the same reports but the false ones.
    Sim sim(config);
    Sim twin(config);
    for (Sim* s : {&sim, &twin}) settle(*s, kAt);
    const PlayoutCorrections settled = sim.corrections();
    for (const int64_t off : c.offBy) {
      sim.MisreportDelay(off);
      sim.RunReports(1);
      if (off == c.offBy.front() && c.glitchNs != 0) {
        sim.RunUntil(sim.now() + 600 * kMs);
        sim.GlitchOnce(c.glitchNs);
      }
    }
    sim.MisreportDelay(0);
    const int64_t until = sim.now() + 15'000 * kMs;
    sim.RunUntil(until);
    twin.RunUntil(until);
    expectUnmoved(sim, twin, settled);
  }
}

// A sound server that tells its delay at every callback, exactly, but now
// and then a callback reads it late: one report off, the next right again.
// Nothing follows them, nor takes them for a sound card's drift.
TEST(PlayoutTimelineTest, SingleLateReportsMoveNothing) {
  constexpr int64_t kAt = 30'000 * kMs;
  for (const int64_t late : {int64_t{300'000}, int64_t{800'000}, int64_t{3'000'000}}) {
    SCOPED_TRACE(late);
    const SimConfig config{.jitterNs = 20'000, .deviceRatePpm = 200};
    Sim sim(config);
    Sim twin(config);
    for (Sim* s : {&sim, &twin}) settle(*s, kAt);
    const PlayoutCorrections settled = sim.corrections();
    for (int i = 1; i <= 40; ++i) {
      sim.MisreportOnce(late);
      sim.RunUntil(kAt + i * 700 * kMs);
    }
    const int64_t until = sim.now() + 5'000 * kMs;
    sim.RunUntil(until);
    twin.RunUntil(until);
    expectUnmoved(sim, twin, settled);
  }
}

TEST(PlayoutTimelineTest, AJumpOfTheReportedDelayLetsACatchUpEnd) {
  Sim sim({.jitterNs = 100'000});
  sim.RunUntil(30'000 * kMs);
  sim.JumpPlayTimes(-10 * kMs);
  // Once the late frames play and are being caught up.
  sim.RunUntil(30'300 * kMs);
  sim.MisreportDelay(6 * kMs);
  sim.RunUntil(31'800 * kMs);
  sim.MisreportDelay(0);
  sim.ResetRatioSteps();
  sim.RunUntil(32'000 * kMs);
  sim.MeasureFrom(32'000 * kMs);
  sim.RunUntil(40'000 * kMs);
  EXPECT_EQ(sim.corrections().resyncs, 0);
  EXPECT_LE(sim.worst(), 500'000);
  EXPECT_NEAR((sim.highestRatio() - 1) * 1e6, 0, 60) << "no second catch-up";
  EXPECT_NEAR((sim.lowestRatio() - 1) * 1e6, 0, 60);
}

// A device thread that was held up asks for what it missed in a burst of
// callbacks that spans no time: they confirm no error on their own.
TEST(PlayoutTimelineTest, ABurstOfCallbacksConfirmsNoCatchUp) {
  constexpr int64_t kPeriodNs = 20 * kMs;
  constexpr int64_t kDelay = 40 * kMs;
  constexpr int64_t kLate = 3 * kMs;
  constexpr int kBurst = 5;
  RingBuffer ring(kRate * kChannels * 200 / 1000);
  PlayoutTimeline timeline(kRate, kChannels);
  const std::vector<int32_t> buffer(kBufferFrames * kChannels, 1000);
  std::vector<int32_t> out(kBufferFrames * kChannels);
  int64_t due = 200 * kMs;
  int64_t now = 0;
  bool late = false;  // buffers written from now on are due kLate earlier
  const auto feed = [&] {
    while (ring.Size() - ring.Count() >= static_cast<int32_t>(buffer.size()) &&
           due - kDelay - 150 * kMs <= now) {
      timeline.Mark(ring.WrittenCount(), due - (late ? kLate : 0));
      ring.Write(buffer);
      due += kPeriodNs;
    }
  };
  const auto period = [&] {
    feed();
    timeline.Fill(ring, out, now + kDelay, now);
    now += kPeriodNs;
  };
  while (now < 1'000 * kMs) period();
  ASSERT_EQ(timeline.Ratio(), 1.0);
  const std::uint64_t lateFrom = ring.WrittenCount();
  late = true;
  while (ring.ReadCount() + out.size() <= lateFrom) period();
  // The callbacks of kBurst periods at once; the frames leave one after the
  // other as ever.
  feed();
  for (int i = 0; i < kBurst; ++i) {
    timeline.Fill(ring, out, now + kDelay + i * kPeriodNs, now);
  }
  now += kBurst * kPeriodNs;
  EXPECT_LE(std::abs(timeline.Ratio() - 1), PlayoutTimeline::kMaxRate)
      << "no faster than the slow loop";
  // The error stays as time goes on: then it is caught up.
  double furthest = 0;
  while (now < 1'500 * kMs) {
    period();
    furthest = std::max(furthest, std::abs(timeline.Ratio() - 1));
  }
  EXPECT_GT(furthest, 2 * PlayoutTimeline::kMaxRate);
  EXPECT_EQ(timeline.Corrections().resyncs, 0);
}

// Plays a steady level through a resync: no sample steps by more than the
// fade's own steps.
TEST(PlayoutTimelineTest, AHardResyncFadesOutAndIn) {
  constexpr int32_t kLevel = 4'000'000;
  constexpr int64_t kPeriod = 480;
  RingBuffer ring(kRate * kChannels * 80 / 1000);
  PlayoutTimeline timeline(kRate, kChannels);
  const std::vector<int32_t> buffer(kBufferFrames * kChannels, kLevel);
  int64_t due = 100 * kMs;
  int64_t now = 0;
  const int64_t delay = 40 * kMs;
  std::vector<int32_t> played;
  bool jumped = false;
  while (now < 2'000 * kMs) {
    while (ring.Size() - ring.Count() >= static_cast<int32_t>(buffer.size()) &&
           due - delay - 50 * kMs <= now) {
      if (!jumped && now >= 1'000 * kMs) {
        due -= 30 * kMs;
        jumped = true;
      }
      timeline.Mark(ring.WrittenCount(), due);
      ring.Write(buffer);
      due += kBufferFrames * 1'000'000'000 / kRate;
    }
    std::vector<int32_t> out(kPeriod * kChannels);
    timeline.Fill(ring, out, now + delay, now);
    for (std::size_t i = 0; i < out.size(); i += kChannels) played.push_back(out[i]);
    now += kPeriod * 1'000'000'000 / kRate;
  }
  ASSERT_EQ(timeline.Corrections().resyncs, 1);
  const auto firstSound = std::find(played.begin(), played.end(), kLevel);
  ASSERT_NE(firstSound, played.end());
  const int64_t fadeFrames = kRate * 3 / 1000;
  int64_t biggest = 0;
  int64_t belowLevel = 0;
  for (auto it = firstSound + 1; it != played.end(); ++it) {
    biggest = std::max<int64_t>(biggest, std::abs(*it - *(it - 1)));
    if (*it < kLevel) ++belowLevel;
  }
  EXPECT_LE(biggest, kLevel / fadeFrames + 1);
  EXPECT_GE(belowLevel, fadeFrames) << "it faded";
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
  timeline.Fill(ring, out, 123 * kMs, 100 * kMs);
  EXPECT_EQ(out, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 0, 0}));
  // Timed samples without a known delay too.
  timeline.Mark(ring.WrittenCount(), 5 * kMs);
  ring.Write(in);
  timeline.Fill(ring, out, std::nullopt, 100 * kMs);
  EXPECT_EQ(out, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 0, 0}));
}

}  // namespace
}  // namespace tessavox::output
