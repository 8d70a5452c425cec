#pragma once

// Test and benchmark support: FLAC streams made by libFLAC's encoder, and
// libFLAC's decoder run directly on one thread as a reference.

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/error.h"

namespace tessavox::decode::testing {

struct EncodedStream {
  std::vector<std::uint8_t> header;               // "fLaC" and the metadata blocks
  std::vector<std::vector<std::uint8_t>> frames;  // one encoded frame each
};

struct EncodeOptions {
  std::uint32_t channels = 2;
  std::uint32_t bitsPerSample = 16;
  std::uint32_t sampleRate = 48000;
  std::uint32_t blockSize = 4096;
};

// Encodes interleaved samples of `bits_per_sample` bits.
base::Result<EncodedStream> EncodeFLAC(const std::vector<std::int32_t>& interleaved,
                                       const EncodeOptions& options);

// Deterministic test signal within the range of `bits_per_sample`: a sine,
// noise, and the extreme values of the range, on every channel differently.
std::vector<std::int32_t> TestSignal(std::size_t frames, std::uint32_t channels,
                                     std::uint32_t bitsPerSample, std::uint32_t seed = 1);

// Decodes a whole stream in memory on the calling thread, one block per
// frame, interleaved at 24-bit scale like the decoder.
base::Result<std::vector<std::vector<std::int32_t>>> DecodeFLACDirect(
    const std::vector<std::uint8_t>& stream);
// The same over a stream in pieces, header first: no read takes bytes of
// two pieces, as when the decoder is fed chunk by chunk.
base::Result<std::vector<std::vector<std::int32_t>>> DecodeFLACDirect(
    std::span<const std::vector<std::uint8_t>> pieces);

}  // namespace tessavox::decode::testing
