// The writer's rate converter: untouched at a ratio of one, continuous on a
// sine whatever the ratio does, a splice into resampling that the sine does
// not notice, and silence for a gap in the play times.

#include "pkg/audio/output/rate_converter.h"

#include "pkg/audio/output/playout_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tessavox::output {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr int64_t kFrames = 960;  // 20 ms
constexpr int64_t kBufferNs = 20'000'000;
constexpr double kAmplitude = 0.5 * 8388607;
constexpr double kToneHz = 1000;

std::unique_ptr<RateConverter> newConverter() {
  auto c = RateConverter::New(kRate, kChannels);
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

// Buffer `n` of a steady sine, the same on both channels.
std::vector<int32_t> sineBuffer(int64_t n) {
  std::vector<int32_t> v(static_cast<std::size_t>(kFrames * kChannels));
  for (int64_t f = 0; f < kFrames; ++f) {
    const double t = static_cast<double>(n * kFrames + f) / kRate;
    const auto s = static_cast<int32_t>(
        std::lround(kAmplitude * std::sin(2 * std::numbers::pi * kToneHz * t)));
    for (int32_t c = 0; c < kChannels; ++c) v[static_cast<std::size_t>(f * kChannels + c)] = s;
  }
  return v;
}

TEST(RateConverterTest, AtARatioOfOneTheSamplesPassUntouched) {
  auto converter = newConverter();
  for (int64_t n = 0; n < 50; ++n) {
    std::vector<int32_t> in = sineBuffer(n);
    in[7] = 8388607;  // what a filter would change
    in[8] = -8388608;
    const RateConverter::Converted out = converter->Convert(in, 1'000'000'000 + n * kBufferNs, 1.0);
    ASSERT_EQ(out.samples.size(), in.size());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.samples.begin())) << "buffer " << n;
    EXPECT_EQ(out.dueNs, 1'000'000'000 + n * kBufferNs);
    EXPECT_EQ(out.paddedFrames, 0);
  }
  EXPECT_FALSE(converter->Resampling());
}

// The sine's largest step from one sample to the next, with room for the
// converter's own noise and a tone moved by the ratio.
double largestSineStep(double ratio) {
  return 2 * kAmplitude * std::sin(std::numbers::pi * kToneHz / (kRate * ratio)) * 1.01 + 64;
}

TEST(RateConverterTest, ASineStaysContinuousThroughTheSpliceAndAChangingRatio) {
  struct Case {
    const char* name;
    double (*ratio)(int64_t buffer);
  };
  const Case cases[] = {
      {"a step to 2000 ppm", [](int64_t n) { return n < 20 ? 1.0 : 1.002; }},
      {"a step to -2000 ppm", [](int64_t n) { return n < 20 ? 1.0 : 0.998; }},
      {"swinging by ±2000 ppm",
       [](int64_t n) { return n < 20 ? 1.0 : 1 + 2000e-6 * std::sin(static_cast<double>(n) / 8); }},
      {"a follower's small steps", [](int64_t n) { return n < 20 ? 1.0 : 1 + 1e-6 * (n % 37); }},
      // Catching up a step: gliding to 2.5 % faster and back, as fast as
      // the follower moves.
      {"a catch-up's glide",
       [](int64_t n) {
         const double d = static_cast<double>(std::max<int64_t>(0, std::min(n - 20, 200 - n)));
         return 1 - std::min(0.025, PlayoutTimeline::kMaxRateChange * 0.02 * d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = newConverter();
    std::vector<int32_t> played;
    for (int64_t n = 0; n < 400; ++n) {
      // Untouched samples are handed back where they are.
      const std::vector<int32_t> in = sineBuffer(n);
      const RateConverter::Converted out = converter->Convert(in, n * kBufferNs, c.ratio(n));
      for (std::size_t i = 0; i < out.samples.size(); i += kChannels) {
        played.push_back(out.samples[i]);
        ASSERT_EQ(out.samples[i], out.samples[i + 1]);
      }
    }
    EXPECT_TRUE(converter->Resampling());
    double biggest = 0;
    for (std::size_t i = 1; i < played.size(); ++i) {
      biggest = std::max(biggest, std::abs(static_cast<double>(played[i] - played[i - 1])));
    }
    double lowest = 0.998;
    for (int64_t n = 0; n < 400; ++n) lowest = std::min(lowest, c.ratio(n));
    EXPECT_LE(biggest, largestSineStep(lowest)) << "a step that the sine does not make";
    // Nor a frame repeated or skipped: each sample follows from the two
    // before as a sine's do, give or take the ratio's change of pitch.
    const double twoCos = 2 * std::cos(2 * std::numbers::pi * kToneHz / kRate);
    double residual = 0;
    for (std::size_t i = 2; i < played.size(); ++i) {
      residual = std::max(residual, std::abs(played[i] - twoCos * played[i - 1] + played[i - 2]));
    }
    const double w = 2 * std::numbers::pi * kToneHz / kRate;
    EXPECT_LE(residual, 1e-3 * kAmplitude + 2 * kAmplitude * (std::cos(w) - std::cos(w / lowest)));
    // Nothing lost or repeated at the splice: as many frames as came in,
    // less what the converter holds, moved by the ratio.
    double expected = 0;
    for (int64_t n = 0; n < 400; ++n) expected += static_cast<double>(kFrames) * c.ratio(n);
    EXPECT_NEAR(static_cast<double>(played.size()), expected, 40);
  }
}

TEST(RateConverterTest, TheFirstConvertedFrameIsDueWhereItsInputWas) {
  auto converter = newConverter();
  // The input position of the next output frame: the splice starts where
  // the untouched frames ended, at a ratio of one for its own buffer; from
  // there each output frame moves it on by 1 / ratio.
  double position = 0;
  for (int64_t n = 0; n < 300; ++n) {
    const double ratio = n < 10 ? 1.0 : 0.999;
    const RateConverter::Converted out = converter->Convert(sineBuffer(n), n * kBufferNs, ratio);
    const double used = n <= 10 ? 1.0 : ratio;
    EXPECT_NEAR(static_cast<double>(out.dueNs), position * 1e9 / kRate, 1e9 / kRate / 2)
        << "buffer " << n;
    EXPECT_NEAR(out.nsPerFrame, 1e9 / kRate / used, 1e-6);
    position += static_cast<double>(out.samples.size() / kChannels) / used;
  }
}

TEST(RateConverterTest, AGapInThePlayTimesIsSilenceAtOnce) {
  for (const double ratio : {1.0, 1.001}) {
    SCOPED_TRACE(ratio);
    auto converter = newConverter();
    int64_t due = 0;
    for (int64_t n = 0; n < 5; ++n, due += kBufferNs) {
      (void)converter->Convert(sineBuffer(n), due, ratio);
    }
    // One buffer missing: the next is due 20 ms after the last one ended.
    const std::vector<int32_t> in = sineBuffer(6);
    const RateConverter::Converted out = converter->Convert(in, due + kBufferNs, ratio);
    EXPECT_EQ(out.paddedFrames, kFrames);
    // Less than the clock estimate's steps is no gap.
    const RateConverter::Converted next =
        converter->Convert(sineBuffer(7), due + 2 * kBufferNs + 500'000, ratio);
    EXPECT_EQ(next.paddedFrames, 0);
    if (ratio == 1.0) {
      ASSERT_EQ(out.samples.size(), static_cast<std::size_t>(2 * kFrames * kChannels));
      EXPECT_TRUE(std::all_of(out.samples.begin(), out.samples.begin() + kFrames * kChannels,
                              [](int32_t s) { return s == 0; }));
      EXPECT_EQ(out.dueNs, due) << "the silence is due where the last buffer ended";
    }
  }
}

}  // namespace
}  // namespace tessavox::output
