// A private JACK server on the dummy driver, recorded with jack_rec. No
// PulseAudio answers and ALSA has no PCM, so the sink's context settles on
// JACK by the default backend order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/query.h"
#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/task/task.h"

namespace tessavox::output {
namespace {

// The fixture provides server_, the private JACK server that these tests restart and record from.
class JackOutputTest : public device::testbeds::JackSuite {};

TEST_F(JackOutputTest, OneDefaultDeviceAtTheServersRate) {
  auto devices = ListPlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE(devices->front().IsDefault);
  // The empty name and the listed device's name must both report these capabilities.
  for (const std::string& name : {std::string(), devices->front().Name}) {
    auto caps = QueryDeviceCapabilities(name);
    ASSERT_TRUE(caps) << caps.error().Message();
    EXPECT_EQ(caps->MaxSampleRate, 48000);
    EXPECT_EQ(caps->MaxBitDepth, 32) << "32-bit float";
    // The server opens streams at its own rate only.
    EXPECT_EQ(caps->SampleRates, std::vector<int32_t>{48000});
  }
}

using namespace std::chrono_literals;

TEST_F(JackOutputTest, PlaybackComesBackByItselfAfterTheServerRestarts) {
  auto sink = NewMiniaudio("");
  ASSERT_TRUE(sink->Open(48000, 2, 16));
  // Keeps writing a tone in the background, and the 15 writes show that playback is under way
  // before the restart.
  testing::ToneFeeder feeder(*sink, 48000, 2);
  ASSERT_TRUE(feeder.WaitForWrites(15, 10s));

  // Capture starts here, so the count below sees only lines from the restart onward.
  base::LogCapture log;
  ASSERT_TRUE(server_->Restart());
  const auto back = task::Clock::now();
  // The sink logs this once a new device replacing the failed one has started.
  ASSERT_TRUE(log.WaitFor("reopened: device=", 10s)) << ::testing::PrintToString(log.Lines());
  EXPECT_LT(task::Clock::now() - back, 2s) << "reopened within 2 s of the server's return";
  auto ports = server_->DevicePorts();
  ASSERT_TRUE(ports) << ports.error().Message();
  auto recording = server_->Record(*ports, 1.0);
  ASSERT_TRUE(recording) << recording.error().Message();
  // Runs from the server's return to the end of the 1 s recording.
  const std::chrono::duration<double> window = task::Clock::now() - back;
  feeder.Stop();
  EXPECT_TRUE(feeder.Errors().empty()) << ::testing::PrintToString(feeder.Errors());
  int lines = 0;
  for (const std::string& line : log.Lines()) lines += line.starts_with("METER") ? 0 : 1;
  // Reopen attempts are at least 1 s apart and each one logs a line, so the count grows by about
  // one a second. For example, a 2.7 s window allows 2 + 2 = 4 lines.
  EXPECT_LE(lines, static_cast<int>(window.count()) + 2) << ::testing::PrintToString(log.Lines());
  const auto report = device::testbeds::AnalyzeTone(recording->Channel(0), 48000, 1000);
  EXPECT_TRUE(device::testbeds::IsSteadyTone(report, 1000, 0.5, 0.8))
      << device::testbeds::Describe(report);
  EXPECT_TRUE(sink->Close());
}

// The bit depth alternates between 16 and 32, so every Open after the first closes the device and
// starts a new one.
TEST_F(JackOutputTest, TwentyStreamStartsWithoutAPlaybackError) {
  auto sink = NewMiniaudio("");
  // 1920 stereo samples are 960 frames, one 20 ms period at 48 kHz, so 15 writes give 300 ms per
  // start.
  const std::vector<int32_t> buffer(1920, 1 << 20);
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(sink->Open(48000, 2, start % 2 == 0 ? 16 : 32));
    for (int i = 0; i < 15; ++i) {
      const base::Status written = sink->Write(buffer);
      ASSERT_TRUE(written) << written.error().Message();
    }
  }
  EXPECT_TRUE(sink->Close());
}

class JackToneTest : public JackOutputTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(JackToneTest, ToneVolumeAndMuteAreHeard) {
  const int32_t bitDepth = GetParam();
  // Each attempt builds its own sink and log and returns an AssertionFailure instead of asserting,
  // so a later attempt can still pass.
  EXPECT_TRUE(testing::WithRetries([&]() -> ::testing::AssertionResult {
    base::LogCapture log;
    auto sink = NewMiniaudio("");
    if (auto opened = sink->Open(48000, 2, bitDepth); !opened) {
      return ::testing::AssertionFailure() << opened.error().Message();
    }
    // The sink's init line ends with the backend and sample format, which shows that JACK was
    // chosen at the requested depth.
    const std::string line =
        fmt::format("48000Hz/2ch/{}-bit period=20ms (jack/S{})", bitDepth, bitDepth);
    if (!log.Contains(line)) return ::testing::AssertionFailure() << "no line " << line;
    auto ports = server_->DevicePorts();
    if (!ports) return ::testing::AssertionFailure() << ports.error().Message();
    // jack_rec records for a fixed time from when it has connected: a long
    // lead of silence lets it start before the tone does.
    testing::ToneProgram program;
    program.leadS = 0.8;
    base::Result<int> played = 0;
    // The tone plays on its own task while this thread records 3 s from the server's ports, and
    // the Join comes before played is read.
    task::Task player([&] { played = testing::PlayToneProgram(*sink, 48000, 2, program); });
    auto recording = server_->Record(*ports, 3.0);
    player.Join();
    (void)sink->Close();
    if (!played) return ::testing::AssertionFailure() << played.error().Message();
    // The player's stall count is kept as a test property and is not checked.
    RecordProperty("stalls", *played);
    if (!recording) return ::testing::AssertionFailure() << recording.error().Message();
    return testing::HeardOnEveryChannel(*recording, program, 0.3);
  }));
}

// Names the cases S16, S24 and S32 after their bit depth.
INSTANTIATE_TEST_SUITE_P(Formats, JackToneTest, ::testing::Values(16, 24, 32),
                         [](const auto& info) { return fmt::format("S{}", info.param); });

}  // namespace
}  // namespace tessavox::output
