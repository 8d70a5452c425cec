#pragma once

#include <memory>

#include "pkg/audio/decode/decoder.h"
#include "pkg/audio/types.h"

namespace tessavox::decode {

// Always fails: this build has no Opus decoder.
base::Result<std::unique_ptr<Decoder>> NewOpus(const audio::Format& format);

}  // namespace tessavox::decode
