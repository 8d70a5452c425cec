#include "pkg/tessavox/engine/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/local_clock.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/base/testing/manual_wall.h"
#include "pkg/base/testing/patience.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// Generous for any wait that a correct scheduler ends within a tick or two.
using testing::kPatience;

// An unsynchronized clock maps server time to the same local instant, so
// timestamp T µs plays at the epoch plus T µs plus the static delay.
TimePoint localOf(std::int64_t serverUs) { return TimePoint(microseconds(serverUs)); }

std::int64_t microsOf(TimePoint t) {
  return std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
}

class SchedulerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Scheduler> make(std::int32_t bufferMs, std::int32_t staticDelayMs = 0,
                                  OutputLead lead = nullptr) {
    return NewScheduler(clock_, bufferMs, staticDelayMs,
                        {.now = [wall = wall_] { return wall->Now(); }, .lead = std::move(lead)});
  }
  // A one-sample buffer whose play time is `from_now` away from the fake now.
  audio::Buffer dueIn(nanoseconds fromNow, std::int32_t tag = 0) {
    const auto at =
        std::chrono::duration_cast<microseconds>((wall_->Now() + fromNow).time_since_epoch());
    EXPECT_EQ(nanoseconds(at) - wall_->Now().time_since_epoch(), fromNow)
        << "offsets must be whole microseconds";
    return {.Timestamp = at.count(), .PlayAt = {}, .Samples = {tag}, .Format = {}};
  }
  static std::vector<audio::Buffer> drain(Scheduler& s) {
    std::vector<audio::Buffer> out;
    while (auto b = s.Output().TryRecv()) out.push_back(std::move(*b));
    return out;
  }

  std::shared_ptr<testing::ManualWall> wall_ = std::make_shared<testing::ManualWall>();
  std::shared_ptr<sync::ClockSync> clock_ = sync::NewClockSyncWithConfig(
      sync::DefaultTimeFilterConfig(), [wall = wall_] { return wall->Now(); });
};

struct TargetCase {
  std::int32_t bufferMs;
  std::size_t target;
};

class SchedulerTargetTest : public SchedulerTest,
                            public ::testing::WithParamInterface<TargetCase> {};

TEST_P(SchedulerTargetTest, ReleasesNothingUntilTheTargetWaits) {
  const auto [buffer_ms, target] = GetParam();
  base::LogCapture log;
  auto s = make(buffer_ms);
  // Late ones: each would be dropped as soon as buffering ends.
  for (std::size_t i = 0; i + 1 < target; ++i) s->Schedule(dueIn(-10s));
  s->processQueue();
  EXPECT_EQ(s->Stats().Dropped, 0);
  EXPECT_FALSE(log.Contains("Startup buffering complete"));

  s->Schedule(dueIn(-10s));
  s->processQueue();
  EXPECT_EQ(log.Count(fmt::format("Startup buffering complete: {} chunks ready", target)), 1);
  EXPECT_EQ(s->Stats().Dropped, static_cast<std::int64_t>(target));
  EXPECT_EQ(s->Stats().Received, static_cast<std::int64_t>(target));
}

INSTANTIATE_TEST_SUITE_P(Table, SchedulerTargetTest,
                         ::testing::Values(TargetCase{150, 7}, TargetCase{500, 25},
                                           TargetCase{0, 1}, TargetCase{39, 1}, TargetCase{40, 2},
                                           TargetCase{-5, 1}, TargetCase{-40, 1}));

struct DelayCase {
  std::int32_t given;
  std::int32_t applied;
  bool logged;
};

class SchedulerDelayTest : public SchedulerTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(SchedulerDelayTest, ClampsTheStaticDelayAndAddsIt) {
  const auto [given, applied, logged] = GetParam();
  base::LogCapture log;
  auto s = make(0, given);
  const std::string line =
      fmt::format("static_delay_ms {} out of range [0,5000], clamping to {}", given, applied);
  EXPECT_EQ(log.Count(line), logged ? 1 : 0);
  EXPECT_EQ(log.Count("static_delay_ms"), logged ? 1 : 0);

  const std::int64_t ts = microsOf(wall_->Now());
  s->Schedule({.Timestamp = ts, .PlayAt = {}, .Samples = {1}, .Format = {}});
  wall_->Set(localOf(ts) + std::chrono::milliseconds(applied));
  s->processQueue();
  auto out = drain(*s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].PlayAt, localOf(ts) + std::chrono::milliseconds(applied));
}

INSTANTIATE_TEST_SUITE_P(Table, SchedulerDelayTest,
                         ::testing::Values(DelayCase{-1, 0, true}, DelayCase{5001, 5000, true},
                                           DelayCase{0, 0, false}, DelayCase{5000, 5000, false},
                                           DelayCase{250, 250, false},
                                           DelayCase{-2147483647 - 1, 0, true}));

struct WindowCase {
  const char* name;
  nanoseconds playIn;  // play time minus the tick's reading
  bool released;
  bool dropped;
  std::string line;
  nanoseconds lead{};  // the output's
};

class SchedulerWindowTest : public SchedulerTest,
                            public ::testing::WithParamInterface<WindowCase> {};

TEST_P(SchedulerWindowTest, JudgesAgainstTheExactWindow) {
  const WindowCase& c = GetParam();
  base::LogCapture log;
  auto s = make(0, 0, [lead = c.lead] { return lead; });
  // Whole microseconds for the timestamp; the fake clock carries the nanosecond.
  const nanoseconds whole = std::chrono::ceil<microseconds>(c.playIn);
  s->Schedule(dueIn(whole, 7));
  wall_->Set(wall_->Now() + (whole - c.playIn));
  s->processQueue();

  const auto out = drain(*s);
  EXPECT_EQ(out.size(), c.released ? 1u : 0u);
  const SchedulerStats st = s->Stats();
  EXPECT_EQ(st.Played, c.released ? 1 : 0);
  EXPECT_EQ(st.Dropped, c.dropped ? 1 : 0);
  EXPECT_EQ(s->BufferDepth(), c.released || c.dropped ? 0 : 20);
  if (!c.line.empty()) {
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
  if (!c.dropped) {
    EXPECT_FALSE(log.Contains("Dropped late buffer"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchedulerWindowTest,
    ::testing::Values(WindowCase{"OnTime", 0ns, true, false, ""},
                      WindowCase{"Exactly50msEarly", 50ms, true, false, ""},
                      WindowCase{"Exactly50msLate", -50ms, true, false, ""},
                      WindowCase{"Late50msAnd1ns", -50ms - 1ns, false, true,
                                 "Dropped late buffer: 50.000001ms late"},
                      WindowCase{"Early50msAnd1ns", 50ms + 1ns, false, false, ""},
                      WindowCase{"LateByAMinute", -60s, false, true,
                                 "Dropped late buffer: 1m0s late"},
                      // The window is judged at the moment the
                      // buffer has to reach the output.
                      WindowCase{"LeadExactly50msEarly", 110ms, true, false, "", 60ms},
                      WindowCase{"LeadEarly50msAnd1ns", 110ms + 1ns, false, false, "", 60ms},
                      WindowCase{"LeadExactly50msLate", 10ms, true, false, "", 60ms},
                      WindowCase{"LeadLate50msAnd1ns", 10ms - 1ns, false, true,
                                 "Dropped late buffer: 50.000001ms late", 60ms},
                      // A lead beyond any sound server's is not believed.
                      WindowCase{"LeadCappedAtOneSecond", 1050ms, true, false, "", 5s},
                      WindowCase{"NegativeLeadIsNone", 50ms, true, false, "", -1s}),
    [](const auto& info) { return info.param.name; });

// A stall sends every buffer of a long stretch past its time: the log hears
// of it once a second, each line counting the drops it held back.
TEST_F(SchedulerTest, LateDropsAreLoggedOnceASecondWithACount) {
  base::LogCapture log;
  auto s = make(0);
  constexpr int kRounds = 80;
  constexpr int kPerRound = 100;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) s->Schedule(dueIn(-100ms));
    s->processQueue();
    (void)task::Signal().WaitFor(20ms);  // time passes, as between ticks
  }
  const double elapsedSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(s->Stats().Dropped, kRounds * kPerRound);

  const std::regex shape(
      R"(Dropped late buffer: 100ms late(?: \((\d+) more since the last line\))?)");
  int lines = 0;
  std::int64_t counted = 0;
  for (const std::string& line : log.Lines()) {
    if (!line.starts_with("Dropped late buffer")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    ++lines;
    counted += 1 + (m[1].matched ? std::stoll(m[1]) : 0);
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 1 + static_cast<int>(elapsedSeconds)) << elapsedSeconds << " s";
  // The drops after the last line wait for the next one.
  EXPECT_LE(counted, kRounds * kPerRound);
  EXPECT_GT(counted, kPerRound) << "the rounds take over a second: a later line counts";
}

struct ShortLeadCase {
  const char* name;
  // How far ahead of its play time each buffer arrives, one every 20 ms of
  // the fake clock: the k-th one's (from 0), or the last when k is beyond.
  std::vector<nanoseconds> aheads;
  int buffers;
  nanoseconds lateBy;  // afterwards
};

class SchedulerShortLeadTest : public SchedulerTest,
                               public ::testing::WithParamInterface<ShortLeadCase> {};

// The output needs 100 ms. A stream that keeps arriving with less is played
// later by the shortfall; a stall's backlog passing through, or a stream
// with lead to spare, changes nothing.
TEST_P(SchedulerShortLeadTest, PlaysAStreamShortOfLeadLateByTheShortfall) {
  const ShortLeadCase& c = GetParam();
  base::LogCapture log;
  auto s = make(0, 0, [] { return 100ms; });
  std::int64_t released = 0;
  for (int k = 0; k < c.buffers; ++k) {
    const nanoseconds ahead = c.aheads[std::min<std::size_t>(k, c.aheads.size() - 1)];
    s->Schedule(dueIn(ahead, k));
    s->processQueue();
    for (const audio::Buffer& b : drain(*s)) {
      ++released;
      EXPECT_EQ(b.PlayAt - localOf(b.Timestamp), s->LateBy()) << "one constant for the stream";
    }
    wall_->Set(wall_->Now() + 20ms);
  }
  EXPECT_EQ(s->LateBy(), c.lateBy);
  EXPECT_EQ(log.Count("Stream's lead is "), c.lateBy > 0ns ? 1 : 0);
  if (c.lateBy > 0ns) {
    EXPECT_TRUE(log.Contains(fmt::format(
        "Stream's lead is {} short of the output's latency of 100ms: playing it {} late",
        base::FormatDuration(c.lateBy - 20ms), base::FormatDuration(c.lateBy))));
    // Dropped until found short (a quarter of a second), played after.
    EXPECT_GE(released, c.buffers - 15);
    EXPECT_EQ(s->Stats().Dropped + released, c.buffers);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchedulerShortLeadTest,
    ::testing::Values(ShortLeadCase{"NoLead", {0ms}, 100, 120ms},
                      ShortLeadCase{"SomeLead", {30ms}, 100, 90ms},
                      ShortLeadCase{
                          "JitterTakesTheLargestShortfall", {0ms, 30ms, 12ms, 30ms}, 100, 120ms},
                      // Late by themselves: a backlog, not a short lead.
                      ShortLeadCase{"LateInThemselves", {-200ms}, 100, 0ns},
                      // In time for the output, or short by less than a tick.
                      ShortLeadCase{"LeadToSpare", {500ms}, 100, 0ns},
                      ShortLeadCase{"ShortByATick", {90ms}, 100, 0ns},
                      // A backlog's tail passes through the band of too little lead in
                      // a moment; then the stream has lead to spare again.
                      ShortLeadCase{"AStallsTail",
                                    {0ms, 0ms,   0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms,
                                     0ms, 500ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 500ms},
                                    100,
                                    0ns}),
    [](const auto& info) { return info.param.name; });

TEST_F(SchedulerTest, ReleasesEarliestFirstAndEqualTimesInOneTick) {
  auto s = make(0);
  std::vector<nanoseconds> offsets = {30ms, -20ms, 0ms, 10ms, 10ms, -45ms, 45ms, 5ms, 10ms};
  std::mt19937 rng(7);
  std::shuffle(offsets.begin(), offsets.end(), rng);
  for (auto off : offsets) s->Schedule(dueIn(off));
  s->Schedule(dueIn(200ms));  // not yet due: stops the tick
  s->processQueue();

  const auto out = drain(*s);
  ASSERT_EQ(out.size(), offsets.size());
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                             [](const auto& a, const auto& b) { return a.PlayAt < b.PlayAt; }));
  EXPECT_EQ(s->BufferDepth(), 20);
}

// A sink whose ring takes a buffer whole, or has no room, by the test's
// word; what it took, by tag.
class DirectSink {
 public:
  // Room per offer, in order; beyond them, room.
  explicit DirectSink(std::vector<bool> room) : room_(std::move(room)) {}
  DirectSink(const DirectSink&) = delete;
  DirectSink& operator=(const DirectSink&) = delete;

  std::size_t offers = 0;
  std::vector<std::int32_t> played;
  const std::shared_ptr<DirectPlay> play = std::make_shared<DirectPlay>([this](audio::Buffer& b) {
    const bool take = offers >= room_.size() || room_[offers];
    ++offers;
    if (take) played.push_back(b.Samples.at(0));
    return take;
  });

 private:
  const std::vector<bool> room_;
};

struct TakeAlongCase {
  const char* name;
  std::vector<bool> room;
  nanoseconds second;                    // the next buffer's play time from now
  std::vector<std::int32_t> firstTick;   // what the release tick plays
  bool retries;                          // the next tick comes within kTick
  std::vector<std::int32_t> secondTick;  // what that next tick plays
};

class SchedulerTakeAlongTest : public SchedulerTest,
                               public ::testing::WithParamInterface<TakeAlongCase> {};

// A release tick takes the next buffer along when it is at most 20 ms beyond
// the window and the sink takes it whole; without room the next grid tick
// tries once more, and then it waits for its own window.
TEST_P(SchedulerTakeAlongTest, OneTickReleasesTwoBuffersWhereTheRingHasRoom) {
  const TakeAlongCase& c = GetParam();
  DirectSink sink(c.room);
  auto s = NewScheduler(clock_, 0, 0,
                        {.now = [wall = wall_] { return wall->Now(); }, .directPlay = sink.play});
  s->Schedule(dueIn(50ms, 1));
  s->Schedule(dueIn(c.second, 2));
  s->Schedule(dueIn(c.second + 20ms, 3));
  s->processQueue();
  EXPECT_EQ(sink.played, c.firstTick);
  EXPECT_EQ(s->Stats().Played, static_cast<std::int64_t>(c.firstTick.size()));
  EXPECT_EQ(s->BufferDepth(), static_cast<std::int32_t>(3 - c.firstTick.size()) * 20);
  // A buffer put back counts as held again.
  EXPECT_EQ(s->Held(), std::chrono::milliseconds(s->BufferDepth()));

  const auto before = task::Clock::now();
  const auto tick = s->NextTick();
  if (c.retries) {
    EXPECT_LE(tick - task::Clock::now(), Scheduler::kTick);
  } else {
    EXPECT_GE(tick - before, 10ms) << "at the next buffer's own window, 20 ms or more away";
  }
  wall_->Set(wall_->Now() + 10ms);
  sink.played.clear();
  s->processQueue();
  EXPECT_EQ(sink.played, c.secondTick);
  EXPECT_TRUE(drain(*s).empty()) << "nothing goes through the output queue";
  EXPECT_EQ(s->Stats().Dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchedulerTakeAlongTest,
    ::testing::Values(TakeAlongCase{"RoomForBoth", {}, 70ms, {1, 2}, false, {}},
                      TakeAlongCase{"BeyondTheTakeAlong", {}, 70ms + 1us, {1}, false, {}},
                      TakeAlongCase{"NoRoomThenRoom", {true, false}, 70ms, {1}, true, {2}},
                      TakeAlongCase{"NoRoomTwice", {true, false, false}, 70ms, {1}, true, {}}),
    [](const auto& info) { return info.param.name; });

// A take-along that fits only at its retry tells that the ticks fall too
// late after the sink's callbacks: later pairs start a tick later, the next
// buffer still along, until a Clear.
TEST_F(SchedulerTest, PairsStartATickLaterOnceATakeAlongFitsOnlyAtItsRetry) {
  DirectSink sink({true, false});
  auto s = NewScheduler(clock_, 0, 0,
                        {.now = [wall = wall_] { return wall->Now(); }, .directPlay = sink.play});
  for (std::int32_t tag = 1; tag <= 4; ++tag) s->Schedule(dueIn(30ms + tag * 20ms, tag));
  s->processQueue();
  wall_->Set(wall_->Now() + 10ms);
  s->processQueue();
  EXPECT_EQ(sink.played, (std::vector<std::int32_t>{1, 2})) << "the second at its retry";

  wall_->Set(wall_->Now() + 30ms);  // the third's window opens
  s->processQueue();
  EXPECT_EQ(sink.played.size(), 2u) << "the pair waits a tick";
  wall_->Set(wall_->Now() + 10ms);
  s->processQueue();
  EXPECT_EQ(sink.played, (std::vector<std::int32_t>{1, 2, 3, 4})) << "then goes at once";

  s->Clear();
  s->Schedule(dueIn(50ms, 5));
  s->processQueue();
  EXPECT_EQ(sink.played.back(), 5) << "a Clear starts pairs at the window again";
  EXPECT_TRUE(drain(*s).empty());
  EXPECT_EQ(s->Stats().Dropped, 0);
}

// Nothing goes past buffers that wait in the output queue, and a tick that
// releases nothing takes nothing along.
TEST_F(SchedulerTest, TakesNothingAlongPastTheQueueOrWithoutARelease) {
  DirectSink sink({false});
  auto s = NewScheduler(clock_, 0, 0,
                        {.now = [wall = wall_] { return wall->Now(); }, .directPlay = sink.play});
  s->Schedule(dueIn(60ms, 1));
  s->processQueue();
  EXPECT_EQ(sink.offers, 0u) << "no release, no take-along";
  s->Schedule(dueIn(50ms, 0));
  s->processQueue();  // the first finds no room and is queued
  EXPECT_EQ(drain(*s).size(), 1u);
  EXPECT_EQ(sink.offers, 1u);
  EXPECT_EQ(s->BufferDepth(), 20);
}

// What waits reaches past a tick when the latest's window opens after it.
TEST_F(SchedulerTest, WaitsPastATickBeforeTheLatestWindowOpens) {
  auto s = make(0);
  const auto now = task::Clock::now();
  EXPECT_FALSE(s->WaitsPast(now + 10ms)) << "buffering";
  s->Schedule(dueIn(0ms));
  s->Schedule(dueIn(100ms));
  s->processQueue();
  EXPECT_TRUE(s->WaitsPast(now + 40ms));
  EXPECT_FALSE(s->WaitsPast(now + 200ms));
}

TEST_F(SchedulerTest, BufferDepthCountsTwentyMillisecondsPerWaitingBuffer) {
  auto s = make(500);
  for (int i = 0; i < 12; ++i) s->Schedule(dueIn(0ms));
  EXPECT_EQ(s->BufferDepth(), 240);
  s->Clear();
  EXPECT_EQ(s->BufferDepth(), 0);
}

struct BoundCase {
  const char* name;
  audio::Format format;
  std::size_t samples;  // per buffer
  int sent;
  int kept;
};

class SchedulerBoundTest : public SchedulerTest, public ::testing::WithParamInterface<BoundCase> {};

// The output is full and nobody reads it; sixty seconds of audio arrive due
// a minute from now.
TEST_P(SchedulerBoundTest, HoldsAtMostTwentySecondsAndCountsTheRest) {
  const BoundCase& c = GetParam();
  base::LogCapture log;
  auto s = make(0);
  for (int i = 0; i < 10; ++i) s->Schedule(dueIn(0ms, i));
  s->processQueue();
  ASSERT_EQ(s->Output().Size(), 10u) << "the output is blocked";
  for (int i = 0; i < c.sent; ++i) {
    audio::Buffer b = dueIn(60s + i * 1ms);
    b.Format = c.format;
    b.Samples.assign(c.samples, i);
    s->Schedule(std::move(b));
  }
  s->processQueue();
  EXPECT_EQ(s->Held(), Scheduler::kMaxHeld);
  EXPECT_EQ(s->BufferDepth(), c.kept * 20);
  const SchedulerStats stats = s->Stats();
  EXPECT_EQ(stats.Received, 10 + c.sent);
  EXPECT_EQ(stats.Dropped, c.sent - c.kept);
  EXPECT_EQ(stats.Played, 10);
  EXPECT_EQ(log.Count("Scheduler full (20s of audio waiting), dropping buffer"), 1)
      << "one line a second at most";
  // Room again once the waiting audio is gone.
  s->Clear();
  s->Schedule(dueIn(60s));
  EXPECT_EQ(s->BufferDepth(), 20);
}

INSTANTIATE_TEST_SUITE_P(
    Bound, SchedulerBoundTest,
    ::testing::Values(BoundCase{"TwentyMsAt48kStereo",
                                {.Codec = "pcm", .SampleRate = 48000, .Channels = 2},
                                1920,
                                3000,
                                1000},
                      BoundCase{"HundredMsAt44k1Mono",
                                {.Codec = "pcm", .SampleRate = 44100, .Channels = 1},
                                4410,
                                600,
                                200},
                      BoundCase{"NoFormatCountsTwentyMs", {}, 1, 3000, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// Buffers whose format makes them take little or no time: memory binds.
struct ByteBoundCase {
  const char* name;
  audio::Format format;
};

class SchedulerByteBoundTest : public SchedulerTest,
                               public ::testing::WithParamInterface<ByteBoundCase> {};

TEST_P(SchedulerByteBoundTest, HoldsAtMost64MiBWhateverTheFormatClaims) {
  base::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  auto s = make(0);
  constexpr std::size_t kSamples = std::size_t{1} << 18;  // 1 MiB each
  constexpr int kSent = 100;
  for (int i = 0; i < kSent; ++i) {
    audio::Buffer b = dueIn(1s + i * 1ms);
    b.Format = GetParam().format;
    b.Samples.assign(kSamples, i);
    s->Schedule(std::move(b));
  }
  EXPECT_LE(s->HeldBytes(), Scheduler::kMaxHeldBytes);
  EXPECT_GT(s->HeldBytes(), Scheduler::kMaxHeldBytes - (std::size_t{2} << 20));
  const std::int64_t kept = s->BufferDepth() / Scheduler::kBufferMs;
  EXPECT_EQ(kept, 63) << "1 MiB of samples and a little more each";
  EXPECT_EQ(s->Stats().Dropped, kSent - kept);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(log.Count("Scheduler full ("), 1);
  EXPECT_LE(log.Count("Scheduler full ("),
            1 + std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
      << "one line a second at most";
  EXPECT_TRUE(log.Contains(" MiB waiting), dropping buffer"));
  // The earliest are the ones kept.
  s->processQueue();
  s->processQueue();
  wall_->Set(wall_->Now() + 1s);
  s->processQueue();
  const std::vector<audio::Buffer> out = drain(*s);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().Samples.front(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bound, SchedulerByteBoundTest,
    ::testing::Values(
        ByteBoundCase{"LargestDeclarable",
                      {.Codec = "pcm", .SampleRate = 2147483647, .Channels = 2147483647}},
        ByteBoundCase{"HighRateManyChannels",
                      {.Codec = "pcm", .SampleRate = 768000, .Channels = 32}}),
    [](const auto& info) { return std::string(info.param.name); });

// Audio stamped far ahead fills the scheduler; what is due sooner still
// gets in, pushing out what is due last.
TEST_F(SchedulerTest, FarFutureBuffersGiveWayToSoonerOnes) {
  base::LogCapture log;
  auto s = make(0);
  const audio::Format format{.Codec = "pcm", .SampleRate = 48000, .Channels = 2};
  auto twentyMs = [&](nanoseconds in, std::int32_t tag) {
    audio::Buffer b = dueIn(in);
    b.Format = format;
    b.Samples.assign(1920, tag);
    return b;
  };
  for (int i = 0; i < 1100; ++i) s->Schedule(twentyMs(1h + i * 20ms, -1));
  EXPECT_EQ(s->Held(), Scheduler::kMaxHeld);
  EXPECT_EQ(s->Stats().Dropped, 100);
  for (int i = 0; i < 500; ++i) s->Schedule(twentyMs(i * 20ms, i));
  EXPECT_EQ(s->Held(), Scheduler::kMaxHeld);
  EXPECT_EQ(s->Stats().Dropped, 600);
  EXPECT_EQ(s->BufferDepth(), 1000 * Scheduler::kBufferMs);
  // Ten seconds of play: the sooner ones leave in order, none dropped.
  std::vector<std::int32_t> played;
  for (int step = 0; step < 505; ++step) {
    s->processQueue();
    for (const audio::Buffer& b : drain(*s)) played.push_back(b.Samples.front());
    wall_->Set(wall_->Now() + 20ms);
  }
  std::vector<std::int32_t> want(500);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(played, want);
  EXPECT_EQ(s->Stats().Dropped, 600);
}

// One buffer that would never fit is refused as such, not as a full
// scheduler, and takes nothing from what waits.
TEST_F(SchedulerTest, BufferBeyondTheBoundsAloneIsRefused) {
  struct Case {
    const char* name;
    audio::Format format;
    std::size_t samples;
    std::string line;
  };
  const Case cases[] = {
      {"thirty seconds",
       {.Codec = "pcm", .SampleRate = 1000, .Channels = 1},
       30000,
       "Refusing a buffer of 30s of audio in 0.1 MiB: more than the scheduler holds"},
      {"65 MiB in no time",
       {.Codec = "pcm", .SampleRate = 2147483647, .Channels = 2147483647},
       std::size_t{65} << 18,
       "Refusing a buffer of 0s of audio in 65.0 MiB: more than the scheduler holds"},
  };
  for (const Case& c : cases) {
    base::LogCapture log;
    auto s = make(0);
    s->Schedule(dueIn(1s, 7));
    audio::Buffer b = dueIn(0s);
    b.Format = c.format;
    b.Samples.assign(c.samples, 1);
    s->Schedule(std::move(b));
    EXPECT_EQ(log.Count(c.line), 1) << c.name;
    EXPECT_FALSE(log.Contains("Scheduler full")) << c.name;
    EXPECT_EQ(s->Stats().Dropped, 1) << c.name;
    EXPECT_EQ(s->BufferDepth(), Scheduler::kBufferMs) << c.name;
  }
}

TEST_F(SchedulerTest, LogsTheFirstFiveChunksOnlyAndBuffersAgainAfterEachClear) {
  base::LogCapture log;
  auto s = make(40);  // target 2
  const std::int64_t now = microsOf(wall_->Now());
  s->Schedule({.Timestamp = now + 1'000'000, .PlayAt = {}, .Samples = {1}, .Format = {}});
  EXPECT_TRUE(log.Contains(fmt::format(
      "Chunk #0: timestamp={}\u00b5s, serverNow={}\u00b5s, diff=1000000\u00b5s (1000.0ms), "
      "rtt=0\u00b5s, quality=2",
      now + 1'000'000, now)));
  s->Schedule(dueIn(0ms));
  s->processQueue();
  EXPECT_EQ(log.Count("Startup buffering complete: 2 chunks ready"), 1);

  s->Clear();
  EXPECT_EQ(log.Count("Scheduler buffers cleared, re-entering buffering mode"), 1);
  s->Schedule(dueIn(0ms));
  s->processQueue();
  EXPECT_EQ(drain(*s).size(), 1u) << "the buffer released before the clear";
  s->Schedule(dueIn(0ms));
  s->processQueue();
  EXPECT_EQ(log.Count("Startup buffering complete: 2 chunks ready"), 2);
  EXPECT_EQ(drain(*s).size(), 2u);

  for (int i = 0; i < 3; ++i) s->Schedule(dueIn(0ms));
  for (int n = 0; n < 5; ++n) EXPECT_EQ(log.Count(fmt::format("Chunk #{}:", n)), 1) << n;
  EXPECT_FALSE(log.Contains("Chunk #5:"));
  EXPECT_EQ(s->Stats().Received, 7);
}

TEST_F(SchedulerTest, ClearWhileWaitingOnAFullOutputDeliversTheBufferInHand) {
  auto s = make(0);
  for (int i = 0; i < 10; ++i) s->Schedule(dueIn(0ms, i));
  s->processQueue();
  ASSERT_EQ(s->Output().Size(), 10u);
  ASSERT_EQ(s->Stats().Played, 10);
  EXPECT_FALSE(s->Blocked());

  s->Schedule(dueIn(0ms, 10));
  s->Schedule(dueIn(1ms, 11));
  s->processQueue();
  ASSERT_TRUE(s->Blocked()) << "buffer 10 waits for room";
  EXPECT_EQ(s->NextTick(), task::Clock::time_point::max()) << "no tick while a buffer waits";
  s->Clear();
  EXPECT_EQ(s->BufferDepth(), 0);
  EXPECT_EQ(s->Stats().Played, 10);

  s->Resume();
  EXPECT_TRUE(s->Blocked()) << "still no room";
  ASSERT_EQ(s->Output().TryRecv()->Samples, std::vector<std::int32_t>{0});
  s->Resume();
  EXPECT_FALSE(s->Blocked());
  EXPECT_EQ(s->Stats().Played, 11);
  const auto out = drain(*s);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out.back().Samples, std::vector<std::int32_t>{10});

  // Buffering again: with target 1 the next buffer waits for its own tick.
  s->Schedule(dueIn(0ms, 12));
  s->processQueue();
  EXPECT_EQ(drain(*s).size(), 1u);
  EXPECT_EQ(s->Stats().Dropped, 0);
}

TEST_F(SchedulerTest, ResumeFinishesTheTickWithItsOwnReading) {
  auto s = make(0);
  for (int i = 0; i < 10; ++i) s->Schedule(dueIn(0ms, i));
  s->processQueue();
  s->Schedule(dueIn(0ms, 10));
  s->Schedule(dueIn(40ms, 11));
  s->processQueue();
  ASSERT_TRUE(s->Blocked());
  // Time moves on while the output is full: buffer 11 was due at the tick,
  // and is not judged late by a later reading.
  wall_->Set(wall_->Now() + 100ms);
  ASSERT_TRUE(s->Output().TryRecv());
  ASSERT_TRUE(s->Output().TryRecv());
  s->Resume();
  EXPECT_EQ(s->Stats().Played, 12);
  EXPECT_EQ(s->Stats().Dropped, 0);
}

TEST_F(SchedulerTest, StopAbandonsAHandOverAndKeepsTheRestUncounted) {
  auto s = make(0);
  for (int i = 0; i < 10; ++i) s->Schedule(dueIn(0ms, i));
  s->processQueue();
  ASSERT_EQ(s->Output().Size(), 10u);
  s->Schedule(dueIn(0ms, 10));
  s->Schedule(dueIn(0ms, 11));
  s->processQueue();
  ASSERT_TRUE(s->Blocked());
  s->Stop();
  EXPECT_FALSE(s->Blocked());
  EXPECT_EQ(s->Stats().Played, 10);
  EXPECT_EQ(s->Stats().Dropped, 0);
  EXPECT_EQ(s->BufferDepth(), 20) << "the buffer in hand is lost, the last one stays";
  ASSERT_TRUE(s->Output().TryRecv());
  s->processQueue();  // a stopped scheduler hands nothing over
  s->Resume();
  EXPECT_EQ(s->Output().Size(), 9u);
  EXPECT_EQ(s->Stats().Played, 10);
}

// Below: the real wall clock and the 10 ms tick.

TEST(SchedulerRunTest, ReleasesOnTheTickWithinTheWindowUntilStopped) {
  auto s = NewScheduler(sync::NewClockSync(), 60, 0);  // target 3
  const auto start = std::chrono::system_clock::now();
  constexpr int kBuffers = 30;
  for (int i = 0; i < kBuffers; ++i) {
    const auto at = start + 200ms + i * 20ms;
    s->Schedule({.Timestamp = microsOf(at), .PlayAt = {}, .Samples = {i}, .Format = {}});
  }
  const task::Signal stop;
  task::Task run([&] { s->Run(stop); });
  // Read by other tasks while the ticks run.
  task::Task reader([&] {
    while (!stop.Fired()) {
      (void)s->Stats();
      (void)s->BufferDepth();
      (void)stop.WaitFor(1ms);
    }
  });
  // A tick stalled past the window drops a buffer instead: the order and
  // the window are what must hold for every buffer that comes out.
  std::vector<std::int32_t> got;
  while (got.empty() || got.back() != kBuffers - 1) {
    auto b = s->Output().RecvFor(kPatience);
    ASSERT_TRUE(b) << "after " << got.size();
    const auto lead = b->PlayAt - std::chrono::system_clock::now();
    EXPECT_LE(lead, 50ms);
    EXPECT_GE(lead, -50ms - 10ms);
    got.push_back(b->Samples.at(0));
  }
  stop.Fire();
  run.Join();
  reader.Join();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  const SchedulerStats st = s->Stats();
  EXPECT_EQ(st.Received, kBuffers);
  EXPECT_EQ(st.Played, static_cast<std::int64_t>(got.size()));
  EXPECT_EQ(st.Played + st.Dropped, kBuffers);
}

TEST(SchedulerRunTest, WakesOnlyWhenABufferIsDue) {
  std::atomic<int> reads{0};
  auto s = NewScheduler(sync::NewClockSync(), 0, 0, {.now = [&reads] {
                          ++reads;
                          return base::LocalNow();
                        }});
  const auto playAt = base::LocalNow() + 600ms;
  s->Schedule({.Timestamp = microsOf(playAt), .PlayAt = {}, .Samples = {1}, .Format = {}});
  const task::Signal stop;
  task::Task run([&] { s->Run(stop); });
  auto b = s->Output().RecvFor(kPatience);
  ASSERT_TRUE(b);
  const auto early = b->PlayAt - base::LocalNow();
  EXPECT_LE(early, 50ms);
  EXPECT_GE(early, 30ms) << "released on the first tick of its window";
  stop.Fire();
  run.Join();
  // A tick every 10 ms would have read the clock about 60 times.
  EXPECT_LT(reads.load(), 10);
}

TEST(SchedulerRunTest, WaitsForRoomWithoutTicking) {
  std::atomic<int> reads{0};
  auto s = NewScheduler(sync::NewClockSync(), 0, 0, {.now = [&reads] {
                          ++reads;
                          return base::LocalNow();
                        }});
  const auto now = base::LocalNow();
  for (int i = 0; i < 15; ++i) {
    s->Schedule({.Timestamp = microsOf(now + 40ms), .PlayAt = {}, .Samples = {i}, .Format = {}});
  }
  const task::Signal stop;
  task::Task run([&] { s->Run(stop); });
  // The first ten fill the output; the rest follow as room appears.
  std::vector<std::int32_t> got;
  while (got.size() < 15) {
    auto b = s->Output().RecvFor(kPatience);
    ASSERT_TRUE(b) << "after " << got.size();
    got.push_back(b->Samples.at(0));
    if (got.size() == 10) {
      // Room stays scarce for a while: a run that polled would read the
      // clock on every tick meanwhile.
      const int before = reads.load();
      (void)stop.WaitFor(30ms);
      EXPECT_LE(reads.load() - before, 1);
    }
  }
  stop.Fire();
  run.Join();
  EXPECT_EQ(s->Stats().Played, 15);
}

}  // namespace
}  // namespace tessavox::engine
