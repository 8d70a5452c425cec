#include "pkg/audio/types.h"

namespace tessavox::audio {

// The conversions are constexpr so that the decoders' inner loops inline them;
// the sample convention's end points are pinned here at compile time.
static_assert(SampleFromInt16(-32768) == -8388608);
static_assert(SampleFromInt16(32767) == 8388352);
static_assert(SampleFrom24Bit(0x00, 0x00, 0x80) == -8388608);
static_assert(SampleFrom24Bit(0xFF, 0xFF, 0x7F) == 8388607);
static_assert(SampleToInt16(8388607) == 32767);
static_assert(SampleToInt16(-8388608) == -32768);

}  // namespace tessavox::audio
