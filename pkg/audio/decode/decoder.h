#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/error.h"

namespace tessavox::decode {

// Turns the encoded bytes of one audio chunk into samples at 24-bit scale,
// interleaved. Decode is called from one task at a time; Close may come from
// another task, also while a Decode is under way.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual base::Status Close() = 0;
  // The samples this chunk completed: possibly none, never shared with the
  // decoder afterwards.
  virtual base::Result<std::vector<std::int32_t>> Decode(std::span<const std::uint8_t> data) = 0;
};

}  // namespace tessavox::decode
