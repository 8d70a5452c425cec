#pragma once

#include <memory>

#include "pkg/audio/decode/decoder.h"
#include "pkg/audio/types.h"

namespace tessavox::decode {

// Codec "pcm" at 16 or 24 bits; the rate, channels and codec header are not
// looked at.
base::Result<std::unique_ptr<Decoder>> NewPCM(const audio::Format& format);

}  // namespace tessavox::decode
