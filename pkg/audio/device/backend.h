#pragma once

// What the backends share; not part of the layer's interface.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/audio/device/device.h"

namespace tessavox::device::detail {

base::Result<std::unique_ptr<Context>> NewPulseContext();
base::Result<std::unique_ptr<Context>> NewAlsaContext();
base::Result<std::unique_ptr<Context>> NewJackContext();
std::unique_ptr<Context> NewNullContext();

// Rejects what no backend plays: another format than S16, S24 or S32, no
// channels, no rate, no period, no callback.
base::Status CheckConfig(const DeviceConfig& config);
// Frames in one period of the configuration, at least one.
uint32_t PeriodFrames(const DeviceConfig& config);
inline std::size_t FrameBytes(const DeviceConfig& config) {
  return BytesPerSample(config.format) * config.channels;
}

// At most 255 bytes, never cutting a UTF-8 sequence in two.
std::string DeviceName(std::string_view name);
// `text` (cut to 255 bytes) followed by zero bytes.
DeviceId MakeId(std::string_view text);

// Converts interleaved little-endian integer samples to one float buffer per
// channel, full scale to [-1, 1). `channels[c]` holds `frames` floats.
void DeinterleaveToFloat(SampleFormat format, std::span<const std::byte> in, uint32_t frames,
                         std::span<float* const> channels);

}  // namespace tessavox::device::detail
