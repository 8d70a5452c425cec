#pragma once

// What the backends share; not part of the layer's interface.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/audio/device/device.h"

namespace tessavox::device::detail {

// Runs the body of a thread or a library callback of ours, where no exception
// may escape (an allocation failure, mostly): what it throws goes to
// `on_throw` as text, and whatever that throws in turn is dropped. Free when
// nothing is thrown.
template <class Body, class OnThrow>
void CatchAll(Body&& body, OnThrow&& onThrow) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    try {
      onThrow(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      onThrow("unknown exception");
    } catch (...) {
    }
  }
}

// Hands a stream's death to its failure callback, else logs it; never throws.
void ReportFailure(const DeviceConfig& config, const base::Error& cause) noexcept;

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
// A delay of `frames` at `rate`; none when the server is behind (negative).
inline std::chrono::nanoseconds FramesToDelay(int64_t frames, uint32_t rate) {
  if (frames <= 0 || rate == 0) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(frames * int64_t{1'000'000'000} / rate);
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
