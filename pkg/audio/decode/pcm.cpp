#include "pkg/audio/decode/pcm.h"

#include <fmt/format.h>

namespace tessavox::decode {

namespace {

// Stateless: Decode and Close need no locking between tasks.
class PCMDecoder final : public Decoder {
 public:
  explicit PCMDecoder(std::int32_t bit_depth) : bitDepth_(bit_depth) {}

  base::Status Close() override { return {}; }

  // Every complete sample of the chunk, in order; a trailing partial sample
  // is dropped.
  base::Result<std::vector<std::int32_t>> Decode(std::span<const std::uint8_t> data) override {
    if (bitDepth_ == 24) {
      std::vector<std::int32_t> out(data.size() / 3);
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = audio::SampleFrom24Bit(data[3 * i], data[3 * i + 1], data[3 * i + 2]);
      }
      return out;
    }
    std::vector<std::int32_t> out(data.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto v = static_cast<std::int16_t>(data[2 * i] | data[2 * i + 1] << 8);
      out[i] = audio::SampleFromInt16(v);
    }
    return out;
  }

 private:
  const std::int32_t bitDepth_;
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
  return std::make_unique<PCMDecoder>(format.BitDepth);
}

}  // namespace tessavox::decode
