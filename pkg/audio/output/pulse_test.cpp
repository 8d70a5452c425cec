// The sink and the device queries against a private PulseAudio whose default
// sink is a null sink, its monitor recorded with parec.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/query.h"
#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/task/signal.h"

namespace tessavox::output {
namespace {

using device::testbeds::PulseServer;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;

// The description is the name expected from enumeration and from the sink's startup log line, and
// it is also accepted as a device name.
const std::string kSinkName(PulseServer::kSinkDescription);

class PulseOutputTest : public device::testbeds::PulseSuite {};

TEST_F(PulseOutputTest, ListsTheNullSinkAsDefault) {
  // Each call builds its own context, so this sees the server as it is now.
  auto devices = ListPlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  EXPECT_THAT(*devices, Contains(AllOf(Field(&PlaybackDevice::Name, kSinkName),
                                       Field(&PlaybackDevice::IsDefault, true))));
}

TEST_F(PulseOutputTest, ProbeReportsTheSinksFormat) {
  struct Case {
    std::string name;
    int32_t rate, bits;
  };
  // The sink's own name is not in the enumeration: it goes as a raw name.
  for (const Case& c :
       {Case{"", 48000, 32}, {kSinkName, 48000, 32}, {server_->sink(), 48000, 32}}) {
    auto caps = QueryDeviceCapabilities(c.name);
    ASSERT_TRUE(caps) << c.name << ": " << caps.error().Message();
    EXPECT_EQ(caps->MaxSampleRate, c.rate) << c.name;
    EXPECT_EQ(caps->MaxBitDepth, c.bits) << c.name;
  }
  // The unmatched name is short enough to become a raw device ID, so the failure comes later, from
  // the native-format query, whose error begins with "query device info for" and the quoted name.
  auto missing = QueryDeviceCapabilities("no_such_sink");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(),
              ::testing::StartsWith("query device info for \"no_such_sink\": "));
}

using namespace std::chrono_literals;

// The lines logged, the level meter's left out.
std::vector<std::string> withoutMeter(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Meter lines would inflate the count that the restart test bounds by elapsed seconds.
    if (!line.starts_with("METER")) out.push_back(line);
  }
  return out;
}

TEST_F(PulseOutputTest, PlaybackComesBackByItselfAfterTheServerRestarts) {
  // An empty name opens the default device, which is the null sink.
  auto sink = NewMiniaudio("");
  ASSERT_TRUE(sink->Open(48000, 2, 16));
  testing::ToneFeeder feeder(*sink, 48000, 2);
  // Fifteen writes show the stream is running before the server goes away.
  ASSERT_TRUE(feeder.WaitForWrites(15, 10s));

  // The capture starts after the stream is up, so only lines from the restart on are counted.
  base::LogCapture log;
  ASSERT_TRUE(server_->Restart());
  const auto back = task::Clock::now();
  // Nothing in the test reopens the sink; this line shows that it recovered on its own.
  ASSERT_TRUE(log.WaitFor("reopened: device=", 10s)) << ::testing::PrintToString(log.Lines());
  EXPECT_LT(task::Clock::now() - back, 2s) << "reopened within 2 s of the server's return";
  auto recorder = server_->Record();
  ASSERT_TRUE(recorder) << recorder.error().Message();
  // A fresh Signal is never raised, so the wait times out and returns false after a full second,
  // which serves as the recording time.
  ASSERT_FALSE(task::Signal().WaitFor(1s));  // a second of the tone
  auto recording = (*recorder)->Finish();
  ASSERT_TRUE(recording) << recording.error().Message();
  const std::vector<std::string> lines = withoutMeter(log.Lines());
  // This covers the time from the server's return to now, including the recording second. For
  // example, 3.4 s truncates to 3, which allows at most 5 lines.
  const std::chrono::duration<double> window = task::Clock::now() - back;
  feeder.Stop();
  EXPECT_TRUE(feeder.Errors().empty()) << ::testing::PrintToString(feeder.Errors());
  // One line per reopening attempt, at most one a second.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(window.count()) + 2)
      << ::testing::PrintToString(lines);
  // The recording starts as the device reopens, while the new stream may
  // still be filling its first periods: judged from 100 ms on.
  const std::vector<float> left = recording->Channel(0);
  // 4800 frames at 48000 Hz is 100 ms; the min keeps subspan in range when the recording is
  // shorter.
  const std::size_t settled = std::min<std::size_t>(left.size(), 4800);
  const auto report = device::testbeds::AnalyzeTone(std::span(left).subspan(settled), 48000, 1000);
  EXPECT_TRUE(device::testbeds::IsSteadyTone(report, 1000, 0.5, 0.8))
      << device::testbeds::Describe(report);
  EXPECT_TRUE(sink->Close());
}

TEST_F(PulseOutputTest, CloseOnAServerThatStoppedAnsweringTakesAtMostTheTimeLimit) {
  base::LogCapture log;
  auto sink = NewMiniaudio("");
  ASSERT_TRUE(sink->Open(48000, 2, 16));
  // 1920 samples over 2 channels is 960 frames, 20 ms at 48000 Hz.
  ASSERT_TRUE(sink->Write(std::vector<int32_t>(1920, 1 << 20)));
  // With the server paused, the stop request during Close gets no answer.
  ASSERT_TRUE(server_->Pause());
  const auto start = task::Clock::now();
  // Close still reports success; the unanswered stop only shows up as the logged warning.
  const base::Status closed = sink->Close();
  const auto took = task::Clock::now() - start;
  ASSERT_TRUE(server_->Resume());
  // A server back from a stop catches up on its timers for a while; later
  // tests start on a fresh one.
  ASSERT_TRUE(server_->Restart());
  EXPECT_TRUE(closed);
  // This is the 2 s stop limit from the warning, plus 500 ms of margin.
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(
      log.Contains("Warning: device stop error: pulseaudio: stop playback: no answer "
                   "within 2s"));
}

TEST_F(PulseOutputTest, TwentyStreamStartsWithoutAPlaybackError) {
  auto sink = NewMiniaudio("");
  const std::vector<int32_t> buffer(1920, 1 << 20);
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE(start);
    // Open is called again without a Close, alternating 16 and 32 bits, so each start replaces a
    // running stream in a different format.
    ASSERT_TRUE(sink->Open(48000, 2, start % 2 == 0 ? 16 : 32));
    for (int i = 0; i < 15; ++i) {
      const base::Status written = sink->Write(buffer);
      ASSERT_TRUE(written) << written.error().Message();
    }
  }
  EXPECT_TRUE(sink->Close());
}

// Each parameter is a bit depth and a device name; an empty name means the default device.
class PulseToneTest : public PulseOutputTest,
                      public ::testing::WithParamInterface<std::tuple<int32_t, std::string>> {};

TEST_P(PulseToneTest, ToneVolumeAndMuteAreHeard) {
  const auto& [bit_depth, name] = GetParam();
  // Each attempt gets its own log capture, recorder and sink, so a retry starts from nothing left
  // over.
  EXPECT_TRUE(testing::WithRetries([&]() -> ::testing::AssertionResult {
    base::LogCapture log;
    // The recorder starts before the sink opens, so the recording covers the whole program.
    auto recorder = server_->Record();
    if (!recorder) return ::testing::AssertionFailure() << recorder.error().Message();
    auto sink = NewMiniaudio(name);
    if (auto opened = sink->Open(48000, 2, bit_depth); !opened) {
      return ::testing::AssertionFailure() << opened.error().Message();
    }
    // The named case must log the same description and "(default)", which shows that the name
    // resolves to the default sink.
    const std::string line = fmt::format(
        "Audio output initialized: device=\"{}\" (default) 48000Hz/2ch/{}-bit period=20ms "
        "(pulseaudio/S{})",
        kSinkName, bit_depth, bit_depth);
    if (!log.Contains(line)) return ::testing::AssertionFailure() << "no line " << line;
    const testing::ToneProgram program;
    const base::Result<int> played = testing::PlayToneProgram(*sink, 48000, 2, program);
    auto recording = (*recorder)->Finish();
    (void)sink->Close();
    if (!played) return ::testing::AssertionFailure() << played.error().Message();
    RecordProperty("stalls", *played);
    if (!recording) return ::testing::AssertionFailure() << recording.error().Message();
    return testing::HeardOnEveryChannel(*recording, program, program.fullS - 0.03);
  }));
}

INSTANTIATE_TEST_SUITE_P(Formats, PulseToneTest,
                         ::testing::Values(std::tuple{16, std::string()},
                                           std::tuple{24, std::string()},
                                           std::tuple{32, std::string()},
                                           std::tuple{16, kSinkName}),
                         [](const auto& info) {
                           // This yields S16, S24, S32 and S16_named.
                           return fmt::format("S{}{}", std::get<0>(info.param),
                                              std::get<1>(info.param).empty() ? "" : "_named");
                         });

}  // namespace
}  // namespace tessavox::output
