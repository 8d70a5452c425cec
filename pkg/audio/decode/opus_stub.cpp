/*
 * Refuses every Opus format with an error saying the build lacks Opus support.
 */
#include "pkg/audio/decode/opus_stub.h"

namespace tessavox::decode {

base::Result<std::unique_ptr<Decoder>> NewOpus(const audio::Format&) {
  return base::Fail(
      "opus codec not supported in this build (build the player with Opus support to play Opus "
      "streams)");
}

}  // namespace tessavox::decode
