#pragma once

// Sample processing shared by the sinks: software volume, the level meter
// and the packing of samples into little-endian PCM bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace tessavox::output {

inline constexpr int32_t kSampleMax = 8388607;
inline constexpr int32_t kSampleMin = -8388608;

// 0 when muted, else (volume/100)^1.5.
double getVolumeMultiplier(int32_t volume, bool muted);

// A new list: each sample times the gain, truncated toward zero and clamped
// to the 24-bit range.
std::vector<int32_t> applyVolume(std::span<const int32_t> samples, int32_t volume, bool muted);
// The same into `out`, which holds samples.size() samples.
void applyVolumeInto(std::span<const int32_t> samples, int32_t volume, bool muted,
                     std::span<int32_t> out);
// True when every sample lies in the 24-bit range: full volume would leave
// each as it is.
bool inSampleRange(std::span<const int32_t> samples);

// "M"; "L", "R"; else "0", "1", ...
std::vector<std::string> meterChannelLabels(int32_t channels);

// 20*log10(peak/full scale), floored at -60.
double peakToDBFS(int64_t peak);

// "unsupported bit depth: %d (supported: 16, 24, 32)"
base::Error unsupportedBitDepth(int32_t bitDepth);

// True for the depths the sinks can pack: 16, 24 and 32.
bool isPackableBitDepth(int32_t bitDepth);

// Packs samples into `out`, which must hold exactly
// samples.size() * bit_depth / 8 bytes; bit_depth must be packable.
void packSamples(std::span<const int32_t> samples, int32_t bitDepth, std::span<std::byte> out);

// A new list of samples.size() * bit_depth / 8 bytes, or
// "unsupported bit depth: %d".
base::Result<std::vector<std::byte>> convertSamplesToBytes(std::span<const int32_t> samples,
                                                           int32_t bitDepth);

int32_t clampVolume(int32_t volume);
// The lines SetVolume and SetMuted log on every call.
void logVolumeSet(int32_t volume);
void logMuted(bool muted);

// One sink's level meter: at most one "METER" line per 100 ms. The samples
// are scanned only when a line is due.
class Meter {
 public:
  using Clock = std::chrono::steady_clock;

  void emitMeterLevels(std::span<const int32_t> samples, int32_t channels);
  // Test support: as above with the given reading of the monotonic clock.
  void emitMeterLevelsAt(std::span<const int32_t> samples, int32_t channels, Clock::time_point now);

 private:
  std::mutex meterMu_;
  std::optional<Clock::time_point> lastMeterEmit_;  // guarded by meterMu_
};

}  // namespace tessavox::output
