#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Every decoded sample is a signed 24-bit value in an int32_t (full scale
// 8388607), and sample sequences are interleaved frame by frame.
namespace tessavox::audio {

// The format of one stream, as "stream/start" gave it.
struct Format {
  std::string Codec{};  // "pcm", "flac", "opus"; compared byte for byte
  std::int32_t SampleRate = 0;
  std::int32_t Channels = 0;
  std::int32_t BitDepth = 0;                // of the encoded stream
  std::vector<std::uint8_t> CodecHeader{};  // FLAC: "fLaC" and the metadata blocks

  friend bool operator==(const Format&, const Format&) = default;
};

// One decoded chunk on its way to the output.
struct Buffer {
  std::int64_t Timestamp = 0;                      // server time, µs
  std::chrono::system_clock::time_point PlayAt{};  // set by the scheduler
  std::vector<std::int32_t> Samples{};
  audio::Format Format{};
};

constexpr std::int32_t SampleFromInt16(std::int16_t s) { return std::int32_t{s} * 256; }

// Three little-endian bytes, sign-extended from bit 23.
constexpr std::int32_t SampleFrom24Bit(std::uint8_t low, std::uint8_t middle, std::uint8_t high) {
  const std::int32_t v = std::int32_t{low} | std::int32_t{middle} << 8 | std::int32_t{high} << 16;
  return (v & 0x800000) != 0 ? v - 0x1000000 : v;
}

// Drops the low 8 bits, without dither or clamping.
constexpr std::int16_t SampleToInt16(std::int32_t s) { return static_cast<std::int16_t>(s >> 8); }

}  // namespace tessavox::audio
