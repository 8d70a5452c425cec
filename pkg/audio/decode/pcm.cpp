#include "pkg/audio/decode/pcm.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "pkg/audio/decode/chunk_limit.h"
#include "pkg/audio/generate.h"

namespace tessavox::decode {

namespace {

// Stateless: Decode and Close need no locking between tasks.
class PCMDecoder final : public Decoder {
 public:
  PCMDecoder(std::int32_t bitDepth, std::size_t maxSamples)
      : bitDepth_(bitDepth), maxSamples_(maxSamples) {}

  base::Status Close() override { return {}; }

  // Every complete sample of the chunk, in order; a trailing partial sample
  // is dropped. A chunk of more than a few seconds is refused before it
  // costs any memory.
  base::Result<std::vector<std::int32_t>> Decode(std::span<const std::uint8_t> data) override {
    const std::size_t count = data.size() / (bitDepth_ == 24 ? 3 : 2);
    if (count > maxSamples_) {
      return base::Fail(fmt::format("PCM chunk of {} samples is more than the {} a chunk may hold",
                                    count, maxSamples_));
    }
    if (bitDepth_ == 24) {
      return audio::GenerateSamples(count, [data](std::size_t i) {
        return audio::SampleFrom24Bit(data[3 * i], data[3 * i + 1], data[3 * i + 2]);
      });
    }
    return audio::GenerateSamples(count, [data](std::size_t i) {
      std::int16_t v;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, &data[2 * i], sizeof v);  // a plain load, which vectorizes
      } else {
        v = static_cast<std::int16_t>(data[2 * i] | data[2 * i + 1] << 8);
      }
      return audio::SampleFromInt16(v);
    });
  }

 private:
  const std::int32_t bitDepth_;
  const std::size_t maxSamples_;
};

}  // namespace

base::Result<std::unique_ptr<Decoder>> NewPCM(const audio::Format& format) {
  if (format.Codec != "pcm") {
    return base::Fail(fmt::format("invalid codec for PCM decoder: {}", format.Codec));
  }
  if (format.BitDepth != 16 && format.BitDepth != 24) {
    return base::Fail(
        fmt::format("unsupported bit depth: {} (supported: 16, 24)", format.BitDepth));
  }
  return std::make_unique<PCMDecoder>(format.BitDepth, MaxChunkSamples(format));
}

}  // namespace tessavox::decode
