// Against a real JACK server on the dummy driver, recorded with jack_rec. No
// PulseAudio answers and ALSA has no PCM, so JACK is the first backend that
// does.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/audio/device/device.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/device/testing/tone_player.h"

namespace tessavox::device {
namespace {

using testbeds::JackServer;

class JackTest : public testbeds::JackSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JackSuite::SetUp());
    auto ctx = Context::New();
    ASSERT_TRUE(ctx) << ctx.error().Message();
    ctx_ = std::move(*ctx);
  }

  std::unique_ptr<Context> ctx_;
};

TEST_F(JackTest, OneDefaultDeviceWithTheServersFormat) {
  EXPECT_EQ(ctx_->backend(), Backend::kJack);
  auto devices = ctx_->PlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE(devices->front().is_default);
  auto formats = ctx_->NativeFormats(devices->front().id);
  ASSERT_TRUE(formats) << formats.error().Message();
  // The dummy driver has two playback ports.
  EXPECT_EQ(*formats,
            (std::vector<NativeFormat>{{SampleFormat::kF32, 2, JackServer::kSampleRate}}));
}

TEST_F(JackTest, AnotherRateThanTheServersFails) {
  TonePlayer player(SampleFormat::kS16, 2, 44100, 0);
  auto opened = player.Open(*ctx_, std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "jack: the server runs at 48000 Hz, not 44100 Hz");
}

class JackToneTest : public JackTest, public testing::WithParamInterface<SampleFormat> {};

TEST_P(JackToneTest, ToneArrivesAsFloatWithItsFrequencyAndLevelWithoutGaps) {
  TonePlayer player(GetParam(), 2, JackServer::kSampleRate, 0);
  ASSERT_TRUE(player.Open(*ctx_, std::nullopt));
  ASSERT_TRUE(player.device().Start());
  auto ports = server_->Ports();
  ASSERT_TRUE(ports) << ports.error().Message();
  std::vector<std::string> ours;
  for (const char* suffix : {":playback_1", ":playback_2"}) {
    const auto port = std::find_if(ports->begin(), ports->end(), [&](const std::string& p) {
      return p.starts_with("tessavox") && p.ends_with(suffix);
    });
    ASSERT_NE(port, ports->end()) << suffix;
    ours.push_back(*port);
  }
  auto recording = server_->Record(ours, 1.0);
  ASSERT_TRUE(player.device().Stop());
  ASSERT_TRUE(recording) << recording.error().Message();
  ASSERT_EQ(recording->channels, 2u);
  for (uint32_t c = 0; c < 2; ++c) {
    const auto report =
        testbeds::AnalyzeTone(recording->Channel(c), JackServer::kSampleRate, kToneHz);
    EXPECT_TRUE(testbeds::IsSteadyTone(report, kToneHz, kToneAmplitude, 0.9)) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, JackToneTest,
                         testing::Values(SampleFormat::kS16, SampleFormat::kS24,
                                         SampleFormat::kS32),
                         FormatTestName);

}  // namespace
}  // namespace tessavox::device
