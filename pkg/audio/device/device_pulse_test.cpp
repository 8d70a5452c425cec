// Against a real PulseAudio whose default sink is a null sink, recorded from
// its monitor with parec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/audio/device/device.h"
#include "pkg/audio/device/testing/delay_log.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/device/testing/tone_player.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/protocol/testing/thread_census.h"

namespace tessavox::device {
namespace {

using testbeds::PulseServer;

// How many of the process's threads go by `name`.
std::size_t threadsNamed(std::string_view name) {
  const auto threads = protocol::testing::Threads();
  return std::ranges::count_if(threads, [&](const auto& t) { return t.Name == name; });
}

// The one PulseAudio mainloop thread of a playing process, and the name the
// library gives a thread that nobody named.
constexpr std::string_view kMainloopThread = "tv-audio";
constexpr std::string_view kUnnamedMainloopThread = "threaded-ml";

class PulseTest : public testbeds::PulseSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PulseSuite::SetUp());
    auto ctx = Context::New();
    ASSERT_TRUE(ctx) << ctx.error().Message();
    ctx_ = std::move(*ctx);
  }

  std::unique_ptr<Context> ctx_;
};

TEST_F(PulseTest, ListsTheNullSinkAsTheDefault) {
  EXPECT_EQ(ctx_->backend(), Backend::kPulseAudio);
  auto devices = ctx_->PlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  const PlaybackDeviceInfo& sink = devices->front();
  EXPECT_EQ(sink.name, PulseServer::kSinkDescription);
  EXPECT_TRUE(sink.isDefault);
  EXPECT_EQ(DeviceIdText(sink.id), server_->sink());
}

TEST_F(PulseTest, NativeFormatsAreTheSinksSampleSpecAtItsOwnRateAndAnyOther) {
  const std::vector<NativeFormat> s32Stereo = {{SampleFormat::kS32, 2, 48000},
                                               {SampleFormat::kS32, 2, 0}};
  auto named = ctx_->NativeFormats(AlsaDeviceId(server_->sink()));
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, s32Stereo);
  auto byDefault = ctx_->NativeFormats(DeviceId{});
  ASSERT_TRUE(byDefault) << byDefault.error().Message();
  EXPECT_EQ(*byDefault, s32Stereo);

  auto missing = ctx_->NativeFormats(AlsaDeviceId("no_such_sink"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pulseaudio: sink \"no_such_sink\": No such entity");
}

TEST_F(PulseTest, OpeningAMissingSinkFails) {
  TonePlayer player(SampleFormat::kS16, 2, 48000, 0);
  auto opened = player.Open(*ctx_, AlsaDeviceId("no_such_sink"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "pulseaudio: play on \"no_such_sink\": No such entity");
}

TEST_F(PulseTest, QueriesAndStreamsShareOneNamedMainloopThread) {
  auto devices = ctx_->PlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  auto formats = ctx_->NativeFormats(DeviceId{});
  ASSERT_TRUE(formats) << formats.error().Message();
  TonePlayer player(SampleFormat::kS16, 2, 48000, 4800);
  ASSERT_TRUE(player.Open(*ctx_, std::nullopt));
  ASSERT_TRUE(player.device().Start());
  ASSERT_TRUE(player.Reached().WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(threadsNamed(kMainloopThread), 1u);
  EXPECT_EQ(threadsNamed(kUnnamedMainloopThread), 0u);

  // A query while it plays, and a second stream, start none either.
  formats = ctx_->NativeFormats(DeviceId{});
  ASSERT_TRUE(formats) << formats.error().Message();
  TonePlayer second(SampleFormat::kS16, 2, 48000, 4800);
  ASSERT_TRUE(second.Open(*ctx_, std::nullopt));
  ASSERT_TRUE(second.device().Start());
  ASSERT_TRUE(second.Reached().WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(threadsNamed(kMainloopThread), 1u);
  ASSERT_TRUE(second.device().Stop());

  // The devices keep the connection once their context is gone.
  ctx_.reset();
  EXPECT_EQ(threadsNamed(kMainloopThread), 1u);
  ASSERT_TRUE(player.device().Stop());
}

TEST_F(PulseTest, AContextAndItsDevicesLiveThroughARestartOfTheServer) {
  TonePlayer before(SampleFormat::kS16, 2, 48000, 4800);
  ASSERT_TRUE(before.Open(*ctx_, std::nullopt));
  ASSERT_TRUE(before.device().Start());
  ASSERT_TRUE(before.Reached().WaitFor(std::chrono::seconds(60)));
  base::LogCapture log;
  ASSERT_TRUE(server_->Restart());

  // The old stream is gone: stopping it says so, and it calls no more.
  EXPECT_TRUE(log.WaitFor("pulseaudio: playback stream failed: ", std::chrono::seconds(30)));
  auto stopped = before.device().Stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Message().starts_with("pulseaudio: stop playback: "))
      << stopped.error().Message();

  // The context connects again.
  auto devices = ctx_->PlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  EXPECT_EQ(devices->size(), 1u);
  auto formats = ctx_->NativeFormats(DeviceId{});
  ASSERT_TRUE(formats) << formats.error().Message();
  // The failed connection goes with the last device that held it.
  before.Close();
  TonePlayer after(SampleFormat::kS16, 2, 48000, 4800);
  ASSERT_TRUE(after.Open(*ctx_, std::nullopt));
  ASSERT_TRUE(after.device().Start());
  EXPECT_TRUE(after.Reached().WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(threadsNamed(kMainloopThread), 1u);
  ASSERT_TRUE(after.device().Stop());
}

// With no device open the context alone holds the failed connection: each
// kind of call makes a new one.
TEST_F(PulseTest, EachCallRightAfterARestartConnectsAgain) {
  const std::vector<std::pair<std::string_view, std::function<base::Status(Context&)>>> calls = {
      {"PlaybackDevices",
       [](Context& ctx) -> base::Status {
         auto devices = ctx.PlaybackDevices();
         if (!devices) return base::Fail(devices.error());
         return {};
       }},
      {"NativeFormats",
       [](Context& ctx) -> base::Status {
         auto formats = ctx.NativeFormats(DeviceId{});
         if (!formats) return base::Fail(formats.error());
         return {};
       }},
      {"OpenPlayback", [](Context& ctx) -> base::Status {
         TonePlayer player(SampleFormat::kS16, 2, 48000, 0);
         return player.Open(ctx, std::nullopt);
       }}};
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server_->Restart());
    const base::Status done = call(*ctx_);
    EXPECT_TRUE(done) << done.error().Message();
  }
}

TEST_F(PulseTest, AServerThatStoppedAnsweringHoldsStopAtMostTheTimeLimit) {
  TonePlayer player(SampleFormat::kS16, 2, 48000, 4800);
  ASSERT_TRUE(player.Open(*ctx_, std::nullopt));
  ASSERT_TRUE(player.device().Start());
  ASSERT_TRUE(player.Reached().WaitFor(std::chrono::seconds(60)));
  ASSERT_TRUE(server_->Pause());
  const auto start = task::Clock::now();
  const base::Status stopped = player.device().Stop();
  const auto stopTook = task::Clock::now() - start;
  player.Close();
  const auto closeTook = task::Clock::now() - start;
  ASSERT_TRUE(server_->Resume());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "pulseaudio: stop playback: no answer within 2s");
  EXPECT_LT(stopTook, std::chrono::milliseconds(2500));
  EXPECT_LT(closeTook, std::chrono::milliseconds(2500));
}

TEST_F(PulseTest, TheDelayIsKnownOnceTheStreamPlaysAndFollowsTheFrames) {
  testbeds::DelayLog log(SampleFormat::kS16, 2, 48000, 50);  // a second
  const base::Status played = testbeds::PlayUntilFull(*ctx_, log);
  ASSERT_TRUE(played) << played.error().Message();
  const auto report = testbeds::Analyze(log.Calls(), 48000);
  RecordProperty("delay", testbeds::Describe(report));
  // Unknown only for what is handed over before the server starts playing.
  EXPECT_LE(report.unknown, 6u) << testbeds::Describe(report);
  EXPECT_EQ(report.lost, 0u) << testbeds::Describe(report);
  // Three periods queued while one is asked for, behind the sink's latency.
  EXPECT_GT(report.medianMs, 40.0) << testbeds::Describe(report);
  EXPECT_LT(report.maxMs, 100.0) << testbeds::Describe(report);
  EXPECT_LT(report.strayP90Ms, 1.0) << testbeds::Describe(report);
}

// The first sample at or above half the mark's level, in ms from the start.
std::optional<double> onsetMs(const std::vector<float>& samples, uint32_t rate) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) >= testbeds::kMarkLevel / 2) return i * 1000.0 / rate;
  }
  return std::nullopt;
}

TEST_F(PulseTest, MarksThatTwoStreamsOfDifferentDepthTimeAlikeArriveTogether) {
  auto recorder = server_->Record();
  ASSERT_TRUE(recorder) << recorder.error().Message();
  const auto markAt = task::Clock::now() + std::chrono::milliseconds(600);
  // A second each, the deep stream marking the left channel, the shallow the right.
  testbeds::DelayLog deep(SampleFormat::kS16, 2, 48000, 50, {markAt, 0});
  testbeds::DelayLog shallow(SampleFormat::kS16, 2, 48000, 100, {markAt, 1});
  auto deepDevice = testbeds::StartLogged(*ctx_, deep, std::nullopt, 20);
  ASSERT_TRUE(deepDevice) << deepDevice.error().Message();
  auto shallowDevice = testbeds::StartLogged(*ctx_, shallow, std::nullopt, 10);
  ASSERT_TRUE(shallowDevice) << shallowDevice.error().Message();
  const base::Status deepPlayed = testbeds::StopWhenFull(**deepDevice, deep);
  ASSERT_TRUE(deepPlayed) << deepPlayed.error().Message();
  const base::Status shallowPlayed = testbeds::StopWhenFull(**shallowDevice, shallow);
  ASSERT_TRUE(shallowPlayed) << shallowPlayed.error().Message();
  auto recording = (*recorder)->Finish();
  ASSERT_TRUE(recording) << recording.error().Message();

  const auto deepReport = testbeds::Analyze(deep.Calls(), 48000);
  const auto shallowReport = testbeds::Analyze(shallow.Calls(), 48000);
  RecordProperty("deep", testbeds::Describe(deepReport));
  RecordProperty("shallow", testbeds::Describe(shallowReport));
  // Otherwise the test could not tell a delay that leaves out the queue.
  EXPECT_GT(deepReport.medianMs - shallowReport.medianMs, 15.0)
      << testbeds::Describe(deepReport) << "; " << testbeds::Describe(shallowReport);
  const auto left = onsetMs(recording->Channel(0), 48000);
  const auto right = onsetMs(recording->Channel(1), 48000);
  ASSERT_TRUE(left && right) << "a mark is missing";
  RecordProperty("apart_ms", fmt::format("{:.3f}", *right - *left));
  EXPECT_NEAR(*left, *right, 2.0);
}

class PulseToneTest : public PulseTest, public testing::WithParamInterface<SampleFormat> {};

TEST_P(PulseToneTest, ToneArrivesWithItsFrequencyAndLevelWithoutGaps) {
  auto recorder = server_->Record();
  ASSERT_TRUE(recorder) << recorder.error().Message();
  TonePlayer player(GetParam(), 2, 48000, 48000);  // one second
  // S16 through the default sink, the others through the sink by its ID.
  std::optional<DeviceId> id;
  if (GetParam() != SampleFormat::kS16) id = AlsaDeviceId(server_->sink());
  ASSERT_TRUE(player.Open(*ctx_, id));
  ASSERT_TRUE(player.device().Start());
  ASSERT_TRUE(player.Reached().WaitFor(std::chrono::seconds(60)));
  ASSERT_TRUE(player.device().Stop());
  auto recording = (*recorder)->Finish();
  ASSERT_TRUE(recording) << recording.error().Message();
  for (uint32_t c = 0; c < 2; ++c) {
    const auto report = testbeds::AnalyzeTone(recording->Channel(c), 48000, kToneHz);
    // Stop drops what the server still held (up to three periods).
    EXPECT_TRUE(testbeds::IsSteadyTone(report, kToneHz, kToneAmplitude, 0.8)) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PulseToneTest,
                         testing::Values(SampleFormat::kS16, SampleFormat::kS24,
                                         SampleFormat::kS32),
                         FormatTestName);

}  // namespace
}  // namespace tessavox::device
