#pragma once

// For the trial server's tests: PCM bytes as the player reads them.

#include <cstdint>
#include <span>
#include <vector>

namespace tessavox::trial {

// Little-endian signed samples of `bits` (16 or 24) each.
inline std::vector<int32_t> DecodePcm(std::span<const uint8_t> bytes, int bits) {
  const size_t width = static_cast<size_t>(bits) / 8;
  std::vector<int32_t> samples;
  samples.reserve(bytes.size() / width);
  for (size_t at = 0; at + width <= bytes.size(); at += width) {
    uint32_t raw = 0;
    for (size_t b = width; b-- > 0;) raw = (raw << 8) | bytes[at + b];
    samples.push_back(static_cast<int32_t>(raw << (32 - bits)) >> (32 - bits));
  }
  return samples;
}

}  // namespace tessavox::trial
