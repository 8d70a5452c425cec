#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/audio/types.h"

namespace tessavox::decode {

// No chunk may decode to more than this many bytes of samples, whatever its
// format claims: one chunk is a few tens of milliseconds of audio, and a
// board has well under a gigabyte.
inline constexpr std::size_t kMaxChunkBytes = std::size_t{8} << 20;

// The most audio one chunk may hold, at its stream's declared format.
inline constexpr std::int64_t kMaxChunkSeconds = 5;

// Samples of `seconds` of audio at `sample_rate` frames per second of
// `channels` each, and at most kMaxChunkBytes of them. Values below 1 count
// as 1; the product cannot overflow.
std::size_t MaxChunkSamples(std::int64_t sampleRate, std::int64_t channels, std::int64_t seconds);

// What one chunk of a stream declared so may decode to: kMaxChunkSeconds of
// it, or only the byte bound when the format gives no rate or channels.
std::size_t MaxChunkSamples(const audio::Format& format);

}  // namespace tessavox::decode
