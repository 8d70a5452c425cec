// Against a real PulseAudio whose default sink is a null sink, recorded from
// its monitor with parec.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/audio/device/device.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/device/testing/tone_player.h"
#include "pkg/base/testing/log_capture.h"

namespace tessavox::device {
namespace {

using testbeds::PulseServer;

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
  EXPECT_TRUE(sink.is_default);
  EXPECT_EQ(DeviceIdText(sink.id), server_->sink());
}

TEST_F(PulseTest, NativeFormatIsTheSinksSampleSpec) {
  const NativeFormat s32Stereo{SampleFormat::kS32, 2, 48000};
  auto named = ctx_->NativeFormats(AlsaDeviceId(server_->sink()));
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, std::vector{s32Stereo});
  auto by_default = ctx_->NativeFormats(DeviceId{});
  ASSERT_TRUE(by_default) << by_default.error().Message();
  EXPECT_EQ(*by_default, std::vector{s32Stereo});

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
  TonePlayer after(SampleFormat::kS16, 2, 48000, 4800);
  ASSERT_TRUE(after.Open(*ctx_, std::nullopt));
  ASSERT_TRUE(after.device().Start());
  EXPECT_TRUE(after.Reached().WaitFor(std::chrono::seconds(60)));
  ASSERT_TRUE(after.device().Stop());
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
