/*
 * Tests NewPCM's refusals, the samples Decode returns at 16 and 24 bits, the per-chunk sample
 * limit, and NewOpus's refusal, each as a table of cases checked against exact messages or sample
 * vectors. The expected values show that 24-bit input keeps its little-endian value and 16-bit
 * input is scaled by 256. They also show that a trailing partial sample is dropped rather than
 * refused, and that rate and channel count matter only to the chunk limit.
 */
#include "pkg/audio/decode/pcm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/audio/decode/chunk_limit.h"
#include "pkg/audio/decode/opus_stub.h"

namespace tessavox::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int32_t>;

audio::Format pcm(std::int32_t bits) { return audio::Format{.Codec = "pcm", .BitDepth = bits}; }

TEST(PCM, RefusedFormats) {
  struct Case {
    audio::Format format;
    std::string error;
  };
  // The codec name is matched exactly, so "PCM" and the empty string are refused; the last case
  // shows the codec is checked before the bit depth.
  const Case cases[] = {
      {{.Codec = "PCM", .BitDepth = 16}, "invalid codec for PCM decoder: PCM"},
      {{.Codec = "flac", .BitDepth = 16}, "invalid codec for PCM decoder: flac"},
      {{.Codec = "", .BitDepth = 16}, "invalid codec for PCM decoder: "},
      {pcm(32), "unsupported bit depth: 32 (supported: 16, 24)"},
      {pcm(8), "unsupported bit depth: 8 (supported: 16, 24)"},
      {pcm(0), "unsupported bit depth: 0 (supported: 16, 24)"},
      {{.Codec = "PCM", .BitDepth = 32}, "invalid codec for PCM decoder: PCM"},  // codec first
  };
  for (const Case& c : cases) {
    const auto d = NewPCM(c.format);
    ASSERT_FALSE(d.has_value()) << c.error;
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

TEST(PCM, Decode) {
  struct Case {
    const char* name;
    std::int32_t bits;
    Bytes in;
    Samples want;
  };
  // Three 24-bit bytes are read low byte first and sign-extended from bit 23, so 0x00 0x00 0x80 is
  // -8388608; two 16-bit bytes are read low first and multiplied by 256, so 0x00 0x80 is -32768 ×
  // 256.
  const Case cases[] = {
      {"24-bit most negative", 24, {0x00, 0x00, 0x80}, {-8388608}},
      {"24-bit most positive", 24, {0xFF, 0xFF, 0x7F}, {8388607}},
      {"24-bit minus one", 24, {0xFF, 0xFF, 0xFF}, {-1}},
      {"24-bit one", 24, {0x01, 0x00, 0x00}, {1}},
      {"24-bit trailing bytes dropped", 24, {1, 0, 0, 2, 0, 0, 0xFF}, {1, 2}},
      {"24-bit shorter than a sample", 24, {0xFF, 0xFF}, {}},
      {"24-bit empty", 24, {}, {}},
      {"16-bit most negative", 16, {0x00, 0x80}, {-8388608}},
      {"16-bit most positive", 16, {0xFF, 0x7F}, {8388352}},
      {"16-bit one", 16, {0x01, 0x00}, {256}},
      {"16-bit minus one", 16, {0xFF, 0xFF}, {-256}},
      {"16-bit trailing byte dropped", 16, {1, 0, 2, 0, 0x7F}, {256, 512}},
      {"16-bit empty", 16, {}, {}},
      // Three channels: the chunk ends inside a frame, and so do the samples.
      {"16-bit partial frame", 16, {1, 0, 2, 0, 3, 0, 4, 0}, {256, 512, 768, 1024}},
  };
  for (const Case& c : cases) {
    audio::Format format = pcm(c.bits);
    format.Channels = 3;
    auto d = NewPCM(format);
    ASSERT_TRUE(d.has_value()) << c.name;
    const auto got = (*d)->Decode(c.in);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PCM, IgnoresRateChannelsAndHeaderAndSurvivesClose) {
  // A negative rate, zero channels and an arbitrary header still yield a decoder; Close may be
  // called twice and Decode still works afterwards, turning 0x00 0x01 into 256 × 256 = 65536.
  auto d = NewPCM({.Codec = "pcm",
                   .SampleRate = -1,
                   .Channels = 0,
                   .BitDepth = 16,
                   .CodecHeader = {0xde, 0xad}});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE((*d)->Close().has_value());
  EXPECT_TRUE((*d)->Close().has_value());
  const Bytes in = {0x00, 0x01};
  EXPECT_EQ((*d)->Decode(in).value(), Samples{65536});
}

// A chunk may hold a few seconds of its declared format, and never more
// than the byte bound: one sample more is refused, before it costs memory.
TEST(PCM, ChunkBeyondItsShareIsRefused) {
  struct Case {
    std::int32_t rate, channels, bits;
    std::size_t most;
  };
  // For the small formats each expected count is rate × channels × 5, e.g. 1000 × 1 × 5 = 5000;
  // the huge and the zero-rate formats are capped at kMaxChunkBytes / 4 instead.
  const Case cases[] = {
      {1000, 1, 16, 5000},
      {8000, 2, 24, 80000},
      {48000, 2, 16, 480000},
      {768000, 32, 24, kMaxChunkBytes / 4},
      {2147483647, 2147483647, 16, kMaxChunkBytes / 4},
      {0, 2, 16, kMaxChunkBytes / 4},  // no rate: only the byte bound
  };
  for (const Case& c : cases) {
    auto d =
        NewPCM({.Codec = "pcm", .SampleRate = c.rate, .Channels = c.channels, .BitDepth = c.bits});
    ASSERT_TRUE(d.has_value());
    const std::size_t width = c.bits == 24 ? 3 : 2;
    // One byte short of a further sample, e.g. 5000 × 2 + 1 = 10001 bytes at 16 bits; the partial
    // sample is dropped, so exactly `most` samples come back.
    const Bytes fits(c.most * width + width - 1, 0);
    const auto got = (*d)->Decode(fits);
    ASSERT_TRUE(got.has_value()) << c.rate << "/" << c.channels;
    EXPECT_EQ(got->size(), c.most);
    // Exactly one whole sample over the limit must be refused, with both counts in the message.
    const Bytes over((c.most + 1) * width, 0);
    const auto refused = (*d)->Decode(over);
    ASSERT_FALSE(refused.has_value()) << c.rate << "/" << c.channels;
    EXPECT_EQ(refused.error().Message(),
              fmt::format("PCM chunk of {} samples is more than the {} a chunk may hold",
                          c.most + 1, c.most));
  }
}

TEST(Opus, AlwaysRefused) {
  // Refused whatever the codec, even "pcm"; only the fixed opening and the closing parenthesis of
  // the message are checked.
  for (const char* codec : {"opus", "pcm", ""}) {
    const auto d = NewOpus({.Codec = codec, .SampleRate = 48000, .Channels = 2, .BitDepth = 16});
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().Message().starts_with("opus codec not supported in this build ("))
        << d.error().Message();
    EXPECT_TRUE(d.error().Message().ends_with(")"));
  }
}

}  // namespace
}  // namespace tessavox::decode
