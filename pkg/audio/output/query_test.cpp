/*
 * Tests the device-name rule, the raw ALSA device ID built from a name, and the reduction of
 * native formats to capabilities, all through the package's context-free functions, so no audio
 * context is opened. A table of cases drives matchDevice over fixed device lists and checks three
 * things: which record came back (read from an ID text that each test device carries), the exact
 * error message, and whether the raw-name fallback was logged. The capability tests feed format
 * lists to formatBits and capsFromFormats and compare the highest rate, the highest depth and the
 * distinct rates.
 */
#include "pkg/audio/output/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/testing/log_capture.h"

namespace tessavox::output {
namespace {

// Copies at most one byte fewer than the ID holds, so a long name is cut short. For example,
// "id:Alpha, Speaker" is 17 bytes.
PlaybackDevice dev(std::string name, bool isDefault = false) {
  PlaybackDevice d;
  d.Name = name;
  d.IsDefault = isDefault;
  // A distinct ID per device, so the tests see which record came back.
  const std::string id = "id:" + name;
  std::memcpy(d.ID.bytes.data(), id.data(), std::min(id.size(), d.ID.bytes.size() - 1));
  return d;
}

// Reads the ID up to its first zero byte, or to the array's end if there is none. Because a
// raw-name result holds the name's own bytes, its text equals the name itself.
std::string idText(const device::DeviceId& id) {
  return std::string(id.bytes.data(), strnlen(id.bytes.data(), id.bytes.size()));
}

// Each list isolates one branch of the rule. Lowercase "beta" misses the short name "Beta", so it
// falls to the raw name. "Alpha" matches one device exactly even though "Alpha, Speaker" has the
// same short name. ", Hidden" has an empty short name. At 256 bytes the raw fallback fails too,
// and its error appears inside the not-found message.
TEST(MatchDeviceTest, Rule) {
  const std::vector<PlaybackDevice> speakers = {dev("Alpha, Speaker", true), dev("Beta, Speaker")};
  const std::vector<PlaybackDevice> gamma = {dev("Gamma, Line Out"), dev("Gamma, Headphones")};
  const std::vector<PlaybackDevice> alpha = {dev("Alpha"), dev("Alpha, Speaker")};
  const std::vector<PlaybackDevice> hidden = {dev(", Hidden"), dev("Delta, Out")};
  const std::vector<PlaybackDevice> noDefault = {dev("One, A"), dev("Two, B")};
  const std::vector<PlaybackDevice> lateDefault = {dev("One, A"), dev("Two, B", true),
                                                   dev("Three, C", true)};
  const std::vector<PlaybackDevice> none;
  const std::string name255(255, 'x');

  // Devices is a reference, so the lists above must outlive the loop. A wantId of nullopt expects
  // an error; an empty wantId expects success with no device.
  struct Case {
    const char* what;
    const std::vector<PlaybackDevice>& devices;
    std::string name;
    // Expected: the selected device's ID text, "" for no device, or an error.
    std::optional<std::string> wantId;
    std::string wantError;
    bool wantRawLine = false;
  };
  const Case cases[] = {
      {"empty name selects the default", speakers, "", "id:Alpha, Speaker", ""},
      {"short name", speakers, "Beta", "id:Beta, Speaker", ""},
      {"case matters: raw name", speakers, "beta", "beta", "", true},
      {"ambiguous short name", gamma, "Gamma", std::nullopt,
       "audio device \"Gamma\" is ambiguous (matches 2 devices by short name); use the full "
       "quoted name. Available: \"Gamma, Headphones\", \"Gamma, Line Out\""},
      {"exact name among shared short names", gamma, "Gamma, Headphones", "id:Gamma, Headphones",
       ""},
      {"exact name before short name", alpha, "Alpha", "id:Alpha", ""},
      {"short name of the second", alpha, "Alpha, Speaker", "id:Alpha, Speaker", ""},
      {"no short name before a leading comma", hidden, "", "id:, Hidden", ""},
      {"the part after a leading comma is no short name", hidden, "Hidden", "Hidden", "", true},
      {"exact hidden name", hidden, ", Hidden", "id:, Hidden", ""},
      {"no default flagged: the first", noDefault, "", "id:One, A", ""},
      {"the first flagged default", lateDefault, "", "id:Two, B", ""},
      {"no devices, empty name: none", none, "", "", ""},
      {"no devices: raw name", none, "hw:0,0", "hw:0,0", "", true},
      {"255 bytes: raw", speakers, name255, name255, "", true},
      {"256 bytes: too long", speakers, name255 + "x", std::nullopt,
       "audio device \"" + name255 +
           "x\" not found; available: \"Alpha, Speaker\", \"Beta, "
           "Speaker\" (also failed as a raw device name: device name \"" +
           name255 + "x\" too long for an ALSA device ID (max 255 bytes))"},
      {"256 bytes, no devices", none, name255 + "y", std::nullopt,
       "audio device \"" + name255 +
           "y\" not found (no playback devices enumerated) and could not "
           "be opened as a raw device name: device name \"" +
           name255 + "y\" too long for an ALSA device ID (max 255 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so the raw-line check sees only this call's log.
    base::LogCapture log;
    auto got = matchDevice(c.devices, c.name);
    if (!c.wantId) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Success without a device; in the table this happens only for an empty name with no devices.
    if (c.wantId->empty()) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(idText((*got)->ID), *c.wantId);
    }
    // This log line marks the fallback to a raw ALSA name. Each case checks that it appears
    // exactly when wantRawLine says so.
    const std::string rawLine = "Device \"" + c.name +
                                "\" not in miniaudio's enumeration; attempting to open it "
                                "directly as a raw ALSA PCM name";
    EXPECT_EQ(log.Contains(rawLine), c.wantRawLine);
    // A raw-name record carries the name as given and is never flagged as the default.
    if (c.wantRawLine) {
      EXPECT_EQ((*got)->Name, c.name);
      EXPECT_FALSE((*got)->IsDefault);
    }
  }
}

// With no devices and a 300-byte name, the raw-ID failure is kept as the error's cause rather than
// only as text.
TEST(MatchDeviceTest, NotFoundKeepsRawErrorAsCause) {
  auto got = matchDevice({}, std::string(300, 'z'));
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_THAT(got.error().Cause()->Message(), ::testing::HasSubstr("too long"));
}

// The available list is ordered by byte value: 'Z' (0x5A) sorts before 'a' (0x61), which sorts
// before 'b'. The quote inside b"q is escaped as \" in the message.
TEST(MatchDeviceTest, AvailableListIsQuotedAndSortedByBytes) {
  const std::vector<PlaybackDevice> devices = {dev("b\"q, X"), dev("a, Y"), dev("Z, W"),
                                               dev("a, Z")};
  auto got = matchDevice(devices, "a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "audio device \"a\" is ambiguous (matches 2 devices by short name); use the full "
            "quoted name. Available: \"Z, W\", \"a, Y\", \"a, Z\", \"b\\\"q, X\"");
}

TEST(RawDeviceIdTest, NameThenZeros) {
  // The lengths cover empty, short and the 255-byte maximum. Every byte after the name must be
  // zero, and 256 bytes fails.
  for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{255}}) {
    const std::string name(len, 'p');
    auto id = rawALSADeviceID(name);
    ASSERT_TRUE(id) << len;
    EXPECT_EQ(std::string(id->bytes.data(), len), name);
    for (std::size_t i = len; i < id->bytes.size(); ++i) ASSERT_EQ(id->bytes[i], '\0') << i;
  }
  auto tooLong = rawALSADeviceID(std::string(256, 'p'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "device name \"" + std::string(256, 'p') +
                                           "\" too long for an ALSA device ID (max 255 bytes)");
}

TEST(CapsTest, FormatBits) {
  using F = device::SampleFormat;
  struct Case {
    F format;
    int32_t bits;
  };
  // U8 and unknown formats count as 0 bits, so the probe ignores them. F32 counts as 32 bits, the
  // same as S32.
  for (const Case c : {Case{F::kS16, 16},
                       {F::kS24, 24},
                       {F::kS32, 32},
                       {F::kF32, 32},
                       {F::kU8, 0},
                       {F::kUnknown, 0}}) {
    EXPECT_EQ(formatBits(c.format), c.bits) << static_cast<int>(c.format);
  }
}

// A rate of 0 means any rate: it empties SampleRates but never raises the maximum rate. For
// example, {S24, 0} with {S16, 32000} gives 32000 Hz, 24 bits and no listed rates. A U8 format at
// rate 0 is ignored, so it does not empty the list.
TEST(CapsTest, FromFormats) {
  using F = device::SampleFormat;
  using Rates = std::vector<int32_t>;
  struct Case {
    const char* what;
    std::vector<device::NativeFormat> formats;
    int32_t rate, bits;
    Rates rates;
  };
  const Case cases[] = {
      {"highest of each, independently",
       {{F::kS16, 2, 48000}, {F::kF32, 2, 44100}},
       48000,
       32,
       {44100, 48000}},
      {"u8 ignored even at a higher rate",
       {{F::kS16, 2, 44100}, {F::kU8, 2, 192000}},
       44100,
       16,
       {44100}},
      {"only unusable formats", {{F::kU8, 2, 48000}, {F::kUnknown, 1, 96000}}, 0, 0, {}},
      {"none", {}, 0, 0, {}},
      {"rate 0 accepts all but raises nothing",
       {{F::kS24, 2, 0}, {F::kS16, 2, 32000}},
       32000,
       24,
       {}},
      {"only rate 0", {{F::kS32, 8, 0}}, 0, 32, {}},
      {"the sink's own rate beside any other, as a sound server resamples",
       {{F::kS32, 2, 48000}, {F::kS32, 2, 0}},
       48000,
       32,
       {}},
      {"an unusable format at any rate opens nothing",
       {{F::kS16, 2, 48000}, {F::kU8, 2, 0}},
       48000,
       16,
       {48000}},
      {"channels play no part",
       {{F::kS16, 0, 96000}, {F::kS24, 6, 8000}},
       96000,
       24,
       {8000, 96000}},
      {"each rate once, ascending, over formats and channel counts",
       {{F::kS32, 2, 96000},
        {F::kS16, 2, 44100},
        {F::kS16, 1, 96000},
        {F::kS24, 2, 44100},
        {F::kS16, 2, 48000}},
       96000,
       32,
       {44100, 48000, 96000}},
  };
  for (const Case& c : cases) {
    // Rate and depth maxima are taken separately. {S16, 48000} with {F32, 44100} gives 48000 Hz
    // from the first, 32 bits from the second, and {44100, 48000}.
    const DeviceCapabilities caps = capsFromFormats(c.formats);
    EXPECT_EQ(caps.MaxSampleRate, c.rate) << c.what;
    EXPECT_EQ(caps.MaxBitDepth, c.bits) << c.what;
    EXPECT_EQ(caps.SampleRates, c.rates) << c.what;
  }
}

}  // namespace
}  // namespace tessavox::output
