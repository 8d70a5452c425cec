/*
 * Tests the gain curve, clamping and range check; the meter's labels, dBFS conversion, line format
 * and 100 ms rate limit; and the byte layout for each packable depth. Most tests are tables of
 * inputs and expected outputs. Meter lines are read back through a base::LogCapture created before
 * the meter.
 */
#include "pkg/audio/output/volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/testing/log_capture.h"

namespace tessavox::output {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(VolumeTest, Multiplier) {
  struct Case {
    int32_t volume;
    bool muted;
    double want;
  };
  // Expected gains follow (volume/100)^1.5: 10 gives 0.1^1.5 ≈ 0.0316228 and 1 gives 0.001. Muting
  // gives 0 at any volume.
  const Case cases[] = {
      {100, false, 1.0}, {50, false, 0.35355339}, {25, false, 0.125}, {10, false, 0.0316228},
      {1, false, 0.001}, {0, false, 0.0},         {100, true, 0.0},   {50, true, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(getVolumeMultiplier(c.volume, c.muted), c.want, 1e-7)
        << c.volume << " muted=" << c.muted;
  }
  // Exact equality here needs pow to return precisely 0.125 for 0.25^1.5.
  EXPECT_EQ(getVolumeMultiplier(25, false), 0.125);
}

TEST(VolumeTest, ApplyVolume) {
  struct Case {
    int32_t volume;
    bool muted;
    std::vector<int32_t> in;
    std::vector<int32_t> want;
  };
  const std::vector<int32_t> range = {0, 1, -1, 8388607, -8388608, 123456, -7654321};
  // At 25 the gain is 0.125: 8388607 × 0.125 = 1048575.875 truncates to 1048575, -8388608 gives
  // exactly -1048576, and ±7 give ±0.875, which truncate to 0.
  const Case cases[] = {
      {100, false, range, range},
      {100,
       false,
       {9000000, -9000000, INT32_MAX, INT32_MIN},
       {8388607, -8388608, 8388607, -8388608}},
      {50, false, {8388607, -8388608, 3, -3}, {2965820, -2965820, 1, -1}},
      {25, false, {8388607, -8388608, 7, -7}, {1048575, -1048576, 0, 0}},
      {0, false, range, std::vector<int32_t>(range.size(), 0)},
      {100, true, range, std::vector<int32_t>(range.size(), 0)},
      {37, true, range, std::vector<int32_t>(range.size(), 0)},
      {100, false, {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<int32_t> input = c.in;
    EXPECT_EQ(applyVolume(input, c.volume, c.muted), c.want) << c.volume << " muted=" << c.muted;
    EXPECT_EQ(input, c.in) << "the caller's samples must stay as they were";
  }
}

// At volume INT32_MAX even 1000 saturates to kSampleMax.
TEST(VolumeTest, ApplyVolumeUnclampedGainStaysInRange) {
  // The gain itself is not clamped; the products are.
  EXPECT_THAT(applyVolume(std::vector<int32_t>{INT32_MAX, INT32_MIN, 1000}, INT32_MAX, false),
              ElementsAre(8388607, -8388608, 8388607));
}

TEST(VolumeTest, InSampleRange) {
  struct Case {
    std::vector<int32_t> samples;
    bool want;
  };
  // 0x7F000000 fits in an int32 but lies far outside 24 bits, so the shifted OR must catch it.
  const Case cases[] = {
      {{}, true},
      {{0, 8388607, -8388608}, true},
      {{8388608}, false},
      {{-8388609}, false},
      {{INT32_MAX}, false},
      {{INT32_MIN}, false},
      {{0x7F000000}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inSampleRange(c.samples), c.want) << ::testing::PrintToString(c.samples);
  }
  // One stray sample anywhere in a longer list, the tail past whole vectors
  // included.
  for (std::size_t at = 0; at < 37; ++at) {
    // Every sample sits at the lower edge, and 8388608 is one past the upper edge while 8388607 is
    // on it.
    std::vector<int32_t> samples(37, -8388608);
    samples[at] = 8388608;
    EXPECT_FALSE(inSampleRange(samples)) << at;
    samples[at] = 8388607;
    EXPECT_TRUE(inSampleRange(samples)) << at;
  }
}

TEST(VolumeTest, ClampVolume) {
  struct Case {
    int32_t in, want;
  };
  // INT32_MIN exercises the lower clamp at its extreme.
  for (const Case c : {Case{150, 100}, {-5, 0}, {0, 0}, {100, 100}, {42, 42}, {INT32_MIN, 0}}) {
    EXPECT_EQ(clampVolume(c.in), c.want) << c.in;
  }
}

TEST(MeterTest, Labels) {
  EXPECT_THAT(meterChannelLabels(1), ElementsAre("M"));
  EXPECT_THAT(meterChannelLabels(2), ElementsAre("L", "R"));
  EXPECT_THAT(meterChannelLabels(3), ElementsAre("0", "1", "2"));
  EXPECT_THAT(meterChannelLabels(6), ElementsAre("0", "1", "2", "3", "4", "5"));
}

TEST(MeterTest, PeakToDBFS) {
  struct Case {
    int64_t peak;
    double want;
  };
  // 8388 lands just under -60 and is floored, while 8389 lands just above it. INT64_MAX shows the
  // result has no upper cap.
  const Case cases[] = {
      {0, -60.0},       {-5, -60.0},          {1, -60.0},     {8388, -60.0},
      {8389, -59.9996}, {4194304, -6.0206},   {8388607, 0.0}, {8388608, 0.0000010354},
      {838861, -20.0},  {INT64_MAX, 240.824},
  };
  for (const Case& c : cases) EXPECT_NEAR(peakToDBFS(c.peak), c.want, 1e-3) << c.peak;
  EXPECT_GT(peakToDBFS(8388608), 0.0);
}

// The METER lines that a sequence of samples produces on a fresh meter.
std::vector<std::string> meterLines(const std::vector<int32_t>& samples, int32_t channels) {
  base::LogCapture log;
  // A fresh Meter has no last instant, so its first call emits whenever samples and channels are
  // present.
  Meter meter;
  meter.emitMeterLevels(samples, channels);
  return log.Lines();
}

TEST(MeterTest, Lines) {
  struct Case {
    std::vector<int32_t> samples;
    int32_t channels;
    std::vector<std::string> want;
  };
  // 4194304 is half of full scale, -6.0 dB. -8388608 has magnitude 8388608, which prints as 0.0.
  // The last three cases emit nothing.
  const Case cases[] = {
      {{4194304, 0, -4194304, 0}, 2, {"METER L=-6.0 R=-60.0"}},
      {{8388607, -100}, 1, {"METER M=0.0"}},
      {{-8388608}, 1, {"METER M=0.0"}},
      {{8388, -8388, 8388}, 1, {"METER M=-60.0"}},
      // Samples 0, 2 and 4 are left, 1 and 3 right.
      {{100, 8388607, 200, 0, 4194304}, 2, {"METER L=-6.0 R=0.0"}},
      {{0, 4194304, 0, 0, 0, 8388607}, 3, {"METER 0=-60.0 1=-6.0 2=0.0"}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8388607},
       6,
       {"METER 0=-60.0 1=-60.0 2=-60.0 3=-60.0 4=-60.0 5=0.0"}},
      {{}, 2, {}},
      {{8388607}, 0, {}},
      {{8388607}, -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meterLines(c.samples, c.channels), c.want) << c.channels;
  }
}

// The clock is driven by hand: 50 and 99 ms after a line are suppressed and 100 ms is allowed; 150
// ms is only 50 ms after the second line.
TEST(MeterTest, AtMostOneLinePer100ms) {
  base::LogCapture log;
  Meter meter;
  const std::vector<int32_t> loud = {8388607, 8388607};
  const auto t0 = Meter::Clock::now();
  meter.emitMeterLevelsAt(loud, 2, t0);
  meter.emitMeterLevelsAt(loud, 2, t0 + 50ms);
  meter.emitMeterLevelsAt(loud, 2, t0 + 99ms);
  EXPECT_EQ(log.Count("METER"), 1);
  meter.emitMeterLevelsAt(loud, 2, t0 + 100ms);
  EXPECT_EQ(log.Count("METER"), 2);
  meter.emitMeterLevelsAt(loud, 2, t0 + 150ms);
  EXPECT_EQ(log.Count("METER"), 2);
  // 250 ms is 150 ms after the line at 100 ms.
  meter.emitMeterLevelsAt(loud, 2, t0 + 250ms);
  EXPECT_EQ(log.Count("METER"), 3);
  // Calls without samples or channels leave the last instant alone.
  meter.emitMeterLevelsAt({}, 2, t0 + 360ms);
  meter.emitMeterLevelsAt(loud, 0, t0 + 360ms);
  // 360 ms is 110 ms after the line at 250 ms; it emits only because the two calls before it did
  // not move the instant.
  meter.emitMeterLevelsAt(loud, 2, t0 + 360ms);
  EXPECT_EQ(log.Count("METER"), 4);
}

TEST(MeterTest, MeterShowsMutedAsSilence) {
  base::LogCapture log;
  Meter meter;
  const std::vector<int32_t> loud = {8388607, -8388608, 4000000, -4000000};
  // Muting zeroes every sample, so both peaks are 0 and print as the -60 floor.
  meter.emitMeterLevels(applyVolume(loud, 100, true), 2);
  EXPECT_THAT(log.Lines(), ElementsAre("METER L=-60.0 R=-60.0"));
}

std::vector<uint8_t> asBytes(const std::vector<std::byte>& bytes) {
  std::vector<uint8_t> out;
  for (const std::byte b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(PackingTest, Layout) {
  struct Case {
    std::vector<int32_t> samples;
    int32_t bitDepth;
    std::vector<uint8_t> want;
  };
  // At 16 bits only bits 8..23 survive, so 0x123456 gives 34 12; at 32 bits a zero byte comes
  // first.
  const Case cases[] = {
      {{0x123456}, 16, {0x34, 0x12}},
      {{0x123456}, 24, {0x56, 0x34, 0x12}},
      {{0x123456}, 32, {0x00, 0x56, 0x34, 0x12}},
      {{-1}, 16, {0xFF, 0xFF}},
      {{-1}, 24, {0xFF, 0xFF, 0xFF}},
      {{-1}, 32, {0x00, 0xFF, 0xFF, 0xFF}},
      {{8388607, -8388608}, 16, {0xFF, 0x7F, 0x00, 0x80}},
      {{8388607, -8388608}, 24, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}},
      {{8388607, -8388608}, 32, {0x00, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80}},
      // Bits above bit 23 never reach the bytes.
      {{0x7F123456}, 24, {0x56, 0x34, 0x12}},
      {{0x7F123456}, 32, {0x00, 0x56, 0x34, 0x12}},
      {{0x7F123456}, 16, {0x34, 0x12}},
      // An odd count: no frame structure is assumed.
      {{1, 2, 3}, 24, {1, 0, 0, 2, 0, 0, 3, 0, 0}},
      {{}, 16, {}},
  };
  for (const Case& c : cases) {
    auto bytes = convertSamplesToBytes(c.samples, c.bitDepth);
    // ASSERT stops on a failed conversion before *bytes is read.
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_THAT(asBytes(*bytes), ElementsAreArray(c.want)) << c.bitDepth;
  }
}

TEST(PackingTest, UnsupportedBitDepth) {
  for (const int32_t depth : {8, 0, 20, 64, -16}) {
    auto bytes = convertSamplesToBytes(std::vector<int32_t>{1, 2}, depth);
    ASSERT_FALSE(bytes) << depth;
    // convertSamplesToBytes omits the list of supported depths that unsupportedBitDepth adds.
    EXPECT_EQ(bytes.error().Message(), "unsupported bit depth: " + std::to_string(depth));
  }
  EXPECT_EQ(unsupportedBitDepth(8).Message(), "unsupported bit depth: 8 (supported: 16, 24, 32)");
}

}  // namespace
}  // namespace tessavox::output
