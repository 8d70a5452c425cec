/*
 * Checks the sample conversions of types.h: decoding three little-endian bytes with sign
 * extension, widening int16 by 256, and narrowing by dropping the low 8 bits.
 */
#include "pkg/audio/types.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tessavox::audio {
namespace {

TEST(Samples, From24Bit) {
  struct Case {
    std::uint8_t low, middle, high;
    std::int32_t want;
  };
  const Case cases[] = {
      {0x00, 0x00, 0x80, -8388608}, {0xFF, 0xFF, 0x7F, 8388607}, {0xFF, 0xFF, 0xFF, -1},
      {0x01, 0x00, 0x00, 1},        {0x00, 0x00, 0x00, 0},       {0x56, 0x34, 0x12, 0x123456},
  };
  for (const Case& c : cases) EXPECT_EQ(SampleFrom24Bit(c.low, c.middle, c.high), c.want);
}

TEST(Samples, From24BitSignExtendsEveryValue) {
  // All 16777216 patterns are checked; ASSERT stops at the first mismatch instead of reporting
  // each one.
  for (std::uint32_t v = 0; v < (1u << 24); ++v) {
    // Place the 24 bits at the top of an int32 and shift back arithmetically.
    const auto want = static_cast<std::int32_t>(v << 8) >> 8;
    ASSERT_EQ(SampleFrom24Bit(v & 0xFF, (v >> 8) & 0xFF, v >> 16), want) << v;
  }
}

TEST(Samples, Int16RoundTrip) {
  struct Case {
    std::int16_t in;
    std::int32_t want;
  };
  const Case cases[] = {{-32768, -8388608}, {32767, 8388352}, {1, 256}, {-1, -256}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(SampleFromInt16(c.in), c.want) << c.in;
  // Widening adds zero low bits, so narrowing gives back every int16.
  for (int v = -32768; v <= 32767; ++v) {
    ASSERT_EQ(SampleToInt16(SampleFromInt16(static_cast<std::int16_t>(v))), v);
  }
}

TEST(Samples, ToInt16DropsTheLowBits) {
  struct Case {
    std::int32_t in;
    std::int16_t want;
  };
  const Case cases[] = {
      {8388607, 32767}, {-8388608, -32768}, {-1, -1}, {255, 0}, {256, 1}, {-256, -1}, {-257, -2},
  };
  for (const Case& c : cases) EXPECT_EQ(SampleToInt16(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tessavox::audio
