// ALSA alone (PulseAudio unreachable) with the test configuration: a paced
// sink that keeps every byte under the file plugin. Both sinks play into it;
// `aplay` inherits the configuration through the environment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/output/aplay.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/query.h"
#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/testing/log_capture.h"

namespace tessavox::output {
namespace {

using ::testing::Contains;
using ::testing::Field;

class AlsaOutputTest : public device::testbeds::AlsaSuite {};

// Each entry is matched on its name and its default flag together, so a listed PCM with the right
// name but the wrong flag fails; only "default" may be marked as the default.
TEST_F(AlsaOutputTest, ListsTheConfiguredPcms) {
  auto devices = ListPlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  const auto device = [](const char* name, bool isDefault) {
    return ::testing::AllOf(Field(&PlaybackDevice::Name, name),
                            Field(&PlaybackDevice::IsDefault, isDefault));
  };
  EXPECT_THAT(*devices, Contains(device("tessavox_paced, Tessavox paced test sink", false)));
  EXPECT_THAT(*devices, Contains(device("tessavox_file, Tessavox capture file", false)));
  EXPECT_THAT(*devices, Contains(device("default, Tessavox test default", true)));
}

TEST_F(AlsaOutputTest, Probe) {
  // The paced sink is probed by its bare PCM name and by its listed "name, description" form, and
  // both must give the same capabilities.
  struct Case {
    std::string name;
    int32_t rate, bits;
  };
  // The paced sink takes any rate (which raises no maximum); tessavox_fixed
  // is not enumerated and opens as a raw name.
  for (const Case& c : {Case{"tessavox_paced", 0, 32},
                        {"tessavox_paced, Tessavox paced test sink", 0, 32},
                        {"tessavox_fixed", 44100, 16}}) {
    auto caps = QueryDeviceCapabilities(c.name);
    ASSERT_TRUE(caps) << c.name << ": " << caps.error().Message();
    EXPECT_EQ(caps->MaxSampleRate, c.rate) << c.name;
    EXPECT_EQ(caps->MaxBitDepth, c.bits) << c.name;
  }
  // A name ALSA cannot open fails, and the message nests the ALSA open error inside the query
  // step.
  auto missing = QueryDeviceCapabilities("no_such_pcm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "query device info for \"no_such_pcm\": alsa: open \"no_such_pcm\": No such file or "
            "directory");
}

// A Write after a failed Open fails as well, because no device was opened.
TEST_F(AlsaOutputTest, OpeningAMissingRawNameFails) {
  Miniaudio sink("no_such_pcm");
  auto opened = sink.Open(48000, 2, 16);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Message(),
              ::testing::StartsWith("failed to initialize playback device: "));
  EXPECT_FALSE(sink.Write(std::vector<int32_t>{1, 2}));
}

// The open fails on ALSA, the fallback; why PulseAudio was not used shows too.
TEST_F(AlsaOutputTest, AFailedOpenSaysWhyTheSoundServerWasPassedOver) {
  // The regex accepts any PulseAudio reason but requires the exact ALSA reason after it.
  Miniaudio sink("DrvSink");
  auto opened = sink.Open(48000, 2, 16);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Message(),
              ::testing::MatchesRegex("failed to initialize playback device: pulseaudio: .+; "
                                      "alsa: open \"DrvSink\": No such file or directory"));
}

enum class Sink { kMiniaudio, kAplay };
// One combination of sink, sample depth and target device.
struct ToneCase {
  Sink sink;
  int32_t bitDepth;
  bool defaultDevice;  // else a raw PCM name that captures into a file of its own
};

class AlsaToneTest : public AlsaOutputTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(AlsaToneTest, EveryByteInRealTimeWithVolumeAndMute) {
  const ToneCase& c = GetParam();
  // Each sink and depth captures into its own file, for example "aplay_24.raw", so raw-name cases
  // never share a capture. Default-device cases pass an empty name and read the default capture
  // path instead.
  const std::string file =
      fmt::format("{}_{}.raw", c.sink == Sink::kAplay ? "aplay" : "mini", c.bitDepth);
  const std::string name = c.defaultDevice ? "" : bed_->CapturePcm(file);
  const std::string capture =
      c.defaultDevice ? bed_->DefaultCapturePath() : bed_->CapturePath(file);
  // Failures are returned as an AssertionResult rather than asserted, so a failed attempt reaches
  // WithRetries as a value.
  EXPECT_TRUE(testing::WithRetries([&]() -> ::testing::AssertionResult {
    // The log capture is created anew in every attempt, so each attempt checks only its own lines.
    base::LogCapture log;
    std::unique_ptr<Output> sink = c.sink == Sink::kAplay ? NewAplay(name) : NewMiniaudio(name);
    if (auto opened = sink->Open(48000, 2, c.bitDepth); !opened) {
      return ::testing::AssertionFailure() << opened.error().Message();
    }
    // Only the miniaudio sink's initialization line is checked. For a 16-bit raw name it reads:
    // device="<name>" 48000Hz/2ch/16-bit period=20ms (alsa/S16).
    if (c.sink == Sink::kMiniaudio) {
      const std::string label =
          c.defaultDevice ? "\"default, Tessavox test default\" (default)" : "\"" + name + "\"";
      const std::string line = fmt::format(
          "Audio output initialized: device={} 48000Hz/2ch/{}-bit period=20ms (alsa/S{})", label,
          c.bitDepth, c.bitDepth);
      if (!log.Contains(line)) return ::testing::AssertionFailure() << "no line " << line;
      const bool raw = log.Contains(
          "not in miniaudio's enumeration; attempting to open it directly as a raw ALSA PCM name");
      // The raw-name line must appear exactly when a raw name is used, so it being equal to
      // defaultDevice means a mismatch.
      if (raw == c.defaultDevice) return ::testing::AssertionFailure() << "raw-name line: " << raw;
    }
    const testing::ToneProgram program;
    const base::Result<int> played = testing::PlayToneProgram(*sink, 48000, 2, program);
    // The sink is closed before the playback result is checked. This releases the device even when
    // playback failed, and it happens before the capture file is read.
    if (auto closed = sink->Close(); !closed) {
      return ::testing::AssertionFailure() << closed.error().Message();
    }
    if (!played) return ::testing::AssertionFailure() << played.error().Message();
    RecordProperty("stalls", *played);
    // Any depth other than 16 or 24 reads back as S32.
    const device::SampleFormat format = c.bitDepth == 16   ? device::SampleFormat::kS16
                                        : c.bitDepth == 24 ? device::SampleFormat::kS24
                                                           : device::SampleFormat::kS32;
    auto recording = device::testbeds::ReadRaw(capture, format, 2, 48000);
    if (!recording) return ::testing::AssertionFailure() << recording.error().Message();
    // The tone must be heard on both channels for program.fullS less 0.03 s.
    return testing::HeardOnEveryChannel(*recording, program, program.fullS - 0.03);
  }));
}

// Eight cases: 16, 24 and 32 bits on raw names for each sink, plus one default-device case each
// (16-bit for miniaudio, 24-bit for aplay).
INSTANTIATE_TEST_SUITE_P(
    Sinks, AlsaToneTest,
    ::testing::Values(ToneCase{Sink::kMiniaudio, 16, false}, ToneCase{Sink::kMiniaudio, 24, false},
                      ToneCase{Sink::kMiniaudio, 32, false}, ToneCase{Sink::kMiniaudio, 16, true},
                      ToneCase{Sink::kAplay, 16, false}, ToneCase{Sink::kAplay, 24, false},
                      ToneCase{Sink::kAplay, 32, false}, ToneCase{Sink::kAplay, 24, true}),
    [](const auto& info) {
      // Gives names such as "aplay_S24_default" or "miniaudio_S16_raw_name".
      return fmt::format("{}_S{}{}", info.param.sink == Sink::kAplay ? "aplay" : "miniaudio",
                         info.param.bitDepth, info.param.defaultDevice ? "_default" : "_raw_name");
    });

}  // namespace
}  // namespace tessavox::output
