/*
 * Bounds how many 32-bit samples one decoded chunk may hold: rate times channels times seconds,
 * saturated at kMaxChunkBytes' worth.
 */
#include "pkg/audio/decode/chunk_limit.h"

#include <algorithm>

namespace tessavox::decode {

std::size_t MaxChunkSamples(std::int64_t sampleRate, std::int64_t channels, std::int64_t seconds) {
  constexpr std::int64_t kCap = static_cast<std::int64_t>(kMaxChunkBytes / sizeof(std::int32_t));
  // Each factor is cut to the cap first, so that the product fits.
  std::int64_t n = 1;
  for (const std::int64_t v : {sampleRate, channels, seconds}) {
    const std::int64_t f = std::clamp<std::int64_t>(v, 1, kCap);
    // Saturates when n*f would pass kCap; for example 48000 Hz, 2 channels and 5 s give 480000,
    // under kCap's 2097152.
    n = n > kCap / f ? kCap : n * f;
  }
  return static_cast<std::size_t>(n);
}

std::size_t MaxChunkSamples(const audio::Format& format) {
  if (format.SampleRate <= 0 || format.Channels <= 0) return kMaxChunkBytes / sizeof(std::int32_t);
  return MaxChunkSamples(format.SampleRate, format.Channels, kMaxChunkSeconds);
}

}  // namespace tessavox::decode
