// Against a real JACK server on the dummy driver, recorded with jack_rec. No
// PulseAudio answers and ALSA has no PCM, so JACK is the first backend that
// does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>

#include "pkg/audio/device/device.h"
#include "pkg/audio/device/testing/delay_log.h"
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
  EXPECT_TRUE(devices->front().isDefault);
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

TEST_F(JackTest, TheDelayIsThePortsPlaybackLatencyLessTheCycleSoFar) {
  testbeds::DelayLog log(SampleFormat::kS16, 2, JackServer::kSampleRate, 25);  // half a second
  auto device = testbeds::StartLogged(*ctx_, log);
  ASSERT_TRUE(device) << device.error().Message();
  auto ports = server_->DevicePorts();
  ASSERT_TRUE(ports) << ports.error().Message();
  auto latency = server_->PlaybackLatency(ports->front());
  ASSERT_TRUE(latency) << latency.error().Message();
  const base::Status played = testbeds::StopWhenFull(**device, log);
  ASSERT_TRUE(played) << played.error().Message();
  const auto report = testbeds::Analyze(log.Calls(), JackServer::kSampleRate);
  RecordProperty("delay", testbeds::Describe(report));
  // Unknown only until the ports are connected.
  EXPECT_LE(report.unknown, 10u) << testbeds::Describe(report);
  EXPECT_EQ(report.lost, 0u) << testbeds::Describe(report);
  const double latencyMs = *latency * 1000.0 / JackServer::kSampleRate;
  const double periodMs = JackServer::kPeriodFrames * 1000.0 / JackServer::kSampleRate;
  EXPECT_GT(latencyMs, 0.0);
  EXPECT_LE(report.maxMs, latencyMs) << testbeds::Describe(report);
  // Less what the cycle has used up when the callback runs: within a period
  // unless the server is late, as it can be without real-time scheduling.
  EXPECT_GT(report.medianMs, latencyMs - periodMs) << testbeds::Describe(report);
}

// JACK on ALSA's paced sink, which notes when it plays each sound: the dummy
// driver plays nothing, so only here can a delay be checked against the sound.
class JackOnAlsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = testbeds::TempDir::New();
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = std::move(*dir);
    auto server = JackServer::StartOnPacedAlsa(onsetsPath());
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() {
    server_.reset();
    dir_.reset();
  }
  static std::string onsetsPath() { return dir_->File("onsets"); }

  inline static std::unique_ptr<testbeds::TempDir> dir_;
  inline static std::unique_ptr<JackServer> server_;
};

TEST_F(JackOnAlsaTest, AMarkPlacedByTheDelayIsPlayedWhenMeant) {
  ASSERT_NE(server_, nullptr) << "the JACK server on ALSA did not start";
  auto ctx = Context::New(std::array{Backend::kJack});
  ASSERT_TRUE(ctx) << ctx.error().Message();
  const auto markAt = task::Clock::now() + std::chrono::milliseconds(500);
  testbeds::DelayLog log(SampleFormat::kS16, 2, JackServer::kSampleRate, 40, {markAt, 0});
  const base::Status played = testbeds::PlayUntilFull(**ctx, log);
  ASSERT_TRUE(played) << played.error().Message();
  RecordProperty("delay",
                 testbeds::Describe(testbeds::Analyze(log.Calls(), JackServer::kSampleRate)));
  const auto lateMs = testbeds::MarkLatenessMs(onsetsPath(), markAt);
  ASSERT_TRUE(lateMs) << lateMs.error().Message();
  RecordProperty("late_ms", fmt::format("{:.3f}", *lateMs));
  // The sink wakes the server a millisecond into each period; jackd without
  // real-time scheduling adds its own lateness.
  EXPECT_NEAR(*lateMs, 0.0, 4.0);
}

class JackToneTest : public JackTest, public testing::WithParamInterface<SampleFormat> {};

TEST_P(JackToneTest, ToneArrivesAsFloatWithItsFrequencyAndLevelWithoutGaps) {
  TonePlayer player(GetParam(), 2, JackServer::kSampleRate, 0);
  ASSERT_TRUE(player.Open(*ctx_, std::nullopt));
  ASSERT_TRUE(player.device().Start());
  auto ports = server_->DevicePorts();
  ASSERT_TRUE(ports) << ports.error().Message();
  auto recording = server_->Record(*ports, 1.0);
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
