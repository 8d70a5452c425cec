#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/audio/decode/chunk_limit.h"
#include "pkg/audio/decode/decoder.h"
#include "pkg/audio/types.h"

namespace tessavox::decode {

// Codec "flac" with the stream header (the "fLaC" marker and the metadata
// blocks, STREAMINFO first) as codec header. The stream is decoded on the
// caller's thread, within Decode; the header is read with the first chunk, so
// a header that does not open is reported by the first Decode.
//
// Decode feeds one chunk and returns the samples of every frame the chunk
// completed, once libFLAC has consumed the chunk and asks for more. Decode
// may be called from a different thread each time, one at a time; Close
// from any thread, also during a Decode, which it stops.
base::Result<std::unique_ptr<Decoder>> NewFLAC(const audio::Format& format);

// The samples one chunk may decode to: ten seconds of the stream's
// STREAMINFO rate and channels, and never more than kMaxChunkBytes of
// samples. A frame longer than STREAMINFO's maximum block size is damaged.
std::size_t MaxFLACSamplesPerChunk(std::uint32_t sampleRate, std::uint32_t channels);

// One decoded frame (per-channel samples of `bits_per_sample` bits) as one
// interleaved block at 24-bit scale. Only the first `channels` channels are
// read, each for `block_size` samples.
std::vector<std::int32_t> InterleaveFrame(const std::int32_t* const channelSamples[],
                                          std::uint32_t channels, std::uint32_t blockSize,
                                          std::uint32_t bitsPerSample);

}  // namespace tessavox::decode
