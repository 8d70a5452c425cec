/*
 * Table-driven tests of the format list and its log line. Each case builds the list from a
 * preferred codec, two caps and optional device rates, and compares it as "codec/rate/depth"
 * strings. It then captures the log and expects exactly one line from logAdvertisedFormats. The
 * cases cover no caps, each cap alone, negative caps, codec preference and device rate limits.
 * They also cover empty results, which must produce the warning line.
 */
#include "pkg/tessavox/engine/formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/testing/log_capture.h"

namespace tessavox::engine {
namespace {

// "codec/rate/depth", every advertised format being stereo.
std::vector<std::string> describe(const std::vector<protocol::AudioFormat>& formats) {
  // Also fails the test if any format is not stereo, via the EXPECT_EQ inside.
  std::vector<std::string> out;
  for (const auto& f : formats) {
    EXPECT_EQ(f.Channels, 2) << f.Codec << " " << f.SampleRate;
    out.push_back(f.Codec + "/" + std::to_string(f.SampleRate) + "/" + std::to_string(f.BitDepth));
  }
  return out;
}

// `line` is the one expected log line; `want` lists the expected formats in order.
struct FormatsCase {
  const char* name;
  std::string preferred;
  std::int32_t maxRate;
  std::int32_t maxDepth;
  std::vector<std::string> want;
  std::string line;
  std::vector<std::int32_t> deviceRates = {};  // what the probed device opens
};

// Every candidate in table order, as expected when nothing filters or reorders.
const std::vector<std::string> kAll = {
    "pcm/192000/24", "pcm/176400/24",  "pcm/96000/24",  "pcm/88200/24",  "pcm/48000/16",
    "pcm/44100/16",  "flac/192000/24", "flac/96000/24", "flac/48000/24", "flac/44100/16"};

class FormatsTest : public ::testing::TestWithParam<FormatsCase> {};

// The capture is created after the list is built, so only the summary call's output is compared.
TEST_P(FormatsTest, BuildsTheListAndItsLine) {
  const FormatsCase& c = GetParam();
  const auto formats = buildSupportedFormats(c.preferred, c.maxRate, c.maxDepth, c.deviceRates);
  EXPECT_EQ(describe(formats), c.want);

  base::LogCapture log;
  logAdvertisedFormats(formats, c.maxRate, c.maxDepth);
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(c.line));
}

// A few traces. A rate cap of 96000 drops the 192000 and 176400 rows, leaving 7. A 44100/16 cap
// with a flac preference leaves flac/44100/16 ahead of pcm/44100/16. Device rates {44100, 48000}
// under 48000/16 keep pcm/48000/16, pcm/44100/16 and flac/44100/16, with flac moved first. A
// device rate of 32000 matches no row, so nothing is advertised.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatsTest,
    ::testing::Values(
        FormatsCase{"NoCaps", "", 0, 0, kAll,
                    "Advertising 10 supported formats: codecs=[pcm,flac] max=192000Hz/24-bit "
                    "(no cap)"},
        FormatsCase{"BothCaps",
                    "",
                    48000,
                    16,
                    {"pcm/48000/16", "pcm/44100/16", "flac/44100/16"},
                    "Advertising 3 supported formats: codecs=[pcm,flac] max=48000Hz/16-bit "
                    "(cap 48000Hz/16-bit)"},
        FormatsCase{"RateCapOnly",
                    "",
                    96000,
                    0,
                    {"pcm/96000/24", "pcm/88200/24", "pcm/48000/16", "pcm/44100/16",
                     "flac/96000/24", "flac/48000/24", "flac/44100/16"},
                    "Advertising 7 supported formats: codecs=[pcm,flac] max=96000Hz/24-bit "
                    "(cap 96000Hz/0-bit)"},
        FormatsCase{"PreferredFlacLeads",
                    "flac",
                    44100,
                    16,
                    {"flac/44100/16", "pcm/44100/16"},
                    "Advertising 2 supported formats: codecs=[flac,pcm] max=44100Hz/16-bit "
                    "(cap 44100Hz/16-bit)"},
        FormatsCase{
            "PreferredFlacKeepsTableOrderWithin",
            "flac",
            0,
            0,
            {"flac/192000/24", "flac/96000/24", "flac/48000/24", "flac/44100/16", "pcm/192000/24",
             "pcm/176400/24", "pcm/96000/24", "pcm/88200/24", "pcm/48000/16", "pcm/44100/16"},
            "Advertising 10 supported formats: codecs=[flac,pcm] max=192000Hz/24-bit "
            "(no cap)"},
        FormatsCase{"PreferredPcmIsTableOrder", "pcm", 0, 0, kAll,
                    "Advertising 10 supported formats: codecs=[pcm,flac] max=192000Hz/24-bit "
                    "(no cap)"},
        FormatsCase{"PreferredMatchesByteForByte", "FLAC", 0, 0, kAll,
                    "Advertising 10 supported formats: codecs=[pcm,flac] max=192000Hz/24-bit "
                    "(no cap)"},
        FormatsCase{"DepthCapAlone",
                    "",
                    0,
                    16,
                    {"pcm/48000/16", "pcm/44100/16", "flac/44100/16"},
                    "Advertising 3 supported formats: codecs=[pcm,flac] max=48000Hz/16-bit "
                    "(cap 0Hz/16-bit)"},
        FormatsCase{"RateCapTooLow",
                    "",
                    22050,
                    0,
                    {},
                    "WARNING: advertising 0 supported formats (cap 22050Hz/0-bit) \u2014 "
                    "handshake will fail; relax the caps"},
        FormatsCase{"DepthCapTooLow",
                    "flac",
                    0,
                    8,
                    {},
                    "WARNING: advertising 0 supported formats (cap 0Hz/8-bit) \u2014 "
                    "handshake will fail; relax the caps"},
        FormatsCase{"NegativeCapsAreNoCaps", "", -1, -1, kAll,
                    "Advertising 10 supported formats: codecs=[pcm,flac] max=192000Hz/24-bit "
                    "(no cap)"},
        FormatsCase{"NegativeRateWithDepthCap", "", -1, 24, kAll,
                    "Advertising 10 supported formats: codecs=[pcm,flac] max=192000Hz/24-bit "
                    "(cap -1Hz/24-bit)"},
        // A device that opens 48000 Hz alone (JACK at the server's rate): no
        // 44100 Hz row below the cap.
        FormatsCase{"DeviceOpensOnly48000",
                    "",
                    48000,
                    24,
                    {"pcm/48000/16", "flac/48000/24"},
                    "Advertising 2 supported formats: codecs=[pcm,flac] max=48000Hz/24-bit "
                    "(cap 48000Hz/24-bit)",
                    {48000}},
        FormatsCase{"DeviceOpensBothLowRates",
                    "flac",
                    48000,
                    16,
                    {"flac/44100/16", "pcm/48000/16", "pcm/44100/16"},
                    "Advertising 3 supported formats: codecs=[flac,pcm] max=48000Hz/16-bit "
                    "(cap 48000Hz/16-bit)",
                    {44100, 48000}},
        FormatsCase{"DeviceTakesAnyRate",
                    "",
                    0,
                    0,
                    kAll,
                    "Advertising 10 supported formats: codecs=[pcm,flac] max=192000Hz/24-bit "
                    "(no cap)",
                    {0, 48000}},
        FormatsCase{"DeviceRateOutsideTheTable",
                    "",
                    32000,
                    16,
                    {},
                    "WARNING: advertising 0 supported formats (cap 32000Hz/16-bit) \u2014 "
                    "handshake will fail; relax the caps",
                    {32000}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessavox::engine
