#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/protocol/messages.h"

namespace tessavox::engine {

// The formats to advertise in the hello: the fixed candidate table filtered
// by the caps (0 or below: no cap), rows of the preferred codec first.
// `device_rates`, when it names specific rates (none of them 0, the mark of
// a device that takes any rate), are the only rates the probed device opens:
// a row at another rate is left out even below the cap.
std::vector<protocol::AudioFormat> buildSupportedFormats(
    std::string_view preferredCodec, std::int32_t maxSampleRate, std::int32_t maxBitDepth,
    std::span<const std::int32_t> deviceRates = {});

// One line that sums up the list built with the same caps.
void logAdvertisedFormats(const std::vector<protocol::AudioFormat>& formats,
                          std::int32_t maxSampleRate, std::int32_t maxBitDepth);

}  // namespace tessavox::engine
