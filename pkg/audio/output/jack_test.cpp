// A private JACK server on the dummy driver, recorded with jack_rec. No
// PulseAudio answers and ALSA has no PCM, so the sink's context settles on
// JACK by the default backend order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/query.h"
#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/task/task.h"

namespace tessavox::output {
namespace {

using device::testbeds::JackServer;

class JackOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(device::testbeds::AlsaTestbed::ApplyWithoutDevices());
    auto server = JackServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static std::unique_ptr<JackServer> server_;
};
std::unique_ptr<JackServer> JackOutputTest::server_;

TEST_F(JackOutputTest, OneDefaultDeviceAtTheServersRate) {
  auto devices = ListPlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE(devices->front().IsDefault);
  for (const std::string& name : {std::string(), devices->front().Name}) {
    auto caps = QueryDeviceCapabilities(name);
    ASSERT_TRUE(caps) << caps.error().Message();
    EXPECT_EQ(caps->MaxSampleRate, 48000);
    EXPECT_EQ(caps->MaxBitDepth, 32) << "32-bit float";
  }
}

class JackToneTest : public JackOutputTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(JackToneTest, ToneVolumeAndMuteAreHeard) {
  const int32_t bit_depth = GetParam();
  EXPECT_TRUE(testing::WithRetries([&]() -> ::testing::AssertionResult {
    base::LogCapture log;
    auto sink = NewMiniaudio("");
    if (auto opened = sink->Open(48000, 2, bit_depth); !opened) {
      return ::testing::AssertionFailure() << opened.error().Message();
    }
    const std::string line =
        fmt::format("48000Hz/2ch/{}-bit period=20ms (jack/S{})", bit_depth, bit_depth);
    if (!log.Contains(line)) return ::testing::AssertionFailure() << "no line " << line;
    auto ports = server_->Ports();
    if (!ports) return ::testing::AssertionFailure() << ports.error().Message();
    std::vector<std::string> ours;
    for (const char* suffix : {":playback_1", ":playback_2"}) {
      const auto port = std::find_if(ports->begin(), ports->end(), [&](const std::string& p) {
        return p.starts_with("tessavox") && p.ends_with(suffix);
      });
      if (port == ports->end()) return ::testing::AssertionFailure() << "no port " << suffix;
      ours.push_back(*port);
    }
    // jack_rec records for a fixed time from when it has connected: a long
    // lead of silence lets it start before the tone does.
    testing::ToneProgram program;
    program.lead_s = 0.8;
    base::Result<int> played = 0;
    task::Task player([&] { played = testing::PlayToneProgram(*sink, 48000, 2, program); });
    auto recording = server_->Record(ours, 3.0);
    player.Join();
    (void)sink->Close();
    if (!played) return ::testing::AssertionFailure() << played.error().Message();
    RecordProperty("stalls", *played);
    if (!recording) return ::testing::AssertionFailure() << recording.error().Message();
    return testing::HeardOnEveryChannel(*recording, program, 0.3);
  }));
}

INSTANTIATE_TEST_SUITE_P(Formats, JackToneTest, ::testing::Values(16, 24, 32),
                         [](const auto& info) { return fmt::format("S{}", info.param); });

}  // namespace
}  // namespace tessavox::output
