#include "pkg/audio/output/volume.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "pkg/audio/output/output.h"
#include "pkg/audio/types.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tessavox::output {

const base::Error& ErrNotInitialized() {
  static const base::Error err("output not initialized");
  return err;
}

const base::Error& ErrOutOfMemory() {
  static const base::Error err("out of memory");
  return err;
}

double getVolumeMultiplier(int32_t volume, bool muted) {
  if (muted) return 0.0;
  return std::pow(static_cast<double>(volume) / 100.0, 1.5);
}

std::vector<int32_t> applyVolume(std::span<const int32_t> samples, int32_t volume, bool muted) {
  std::vector<int32_t> out(samples.size());
  applyVolumeInto(samples, volume, muted, out);
  return out;
}

void applyVolumeInto(std::span<const int32_t> samples, int32_t volume, bool muted,
                     std::span<int32_t> out) {
  // Full volume is the common case: no multiplying, only the clamp.
  if (!muted && volume == 100) {
    std::transform(samples.begin(), samples.end(), out.begin(),
                   [](int32_t v) { return std::clamp(v, kSampleMin, kSampleMax); });
    return;
  }
  const double gain = getVolumeMultiplier(volume, muted);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Clamping before the conversion keeps it defined for any gain; the
    // truncation toward zero gives the same result as clamping after it.
    const double scaled =
        std::clamp(static_cast<double>(samples[i]) * gain, static_cast<double>(kSampleMin),
                   static_cast<double>(kSampleMax));
    out[i] = static_cast<int32_t>(scaled);
  }
}

std::vector<std::string> meterChannelLabels(int32_t channels) {
  if (channels == 1) return {"M"};
  if (channels == 2) return {"L", "R"};
  std::vector<std::string> labels;
  for (int32_t c = 0; c < channels; ++c) labels.push_back(std::to_string(c));
  return labels;
}

double peakToDBFS(int64_t peak) {
  if (peak <= 0) return -60.0;
  const double db = 20.0 * std::log10(static_cast<double>(peak) / kSampleMax);
  return db < -60.0 ? -60.0 : db;
}

base::Error unsupportedBitDepth(int32_t bit_depth) {
  return base::Error(fmt::format("unsupported bit depth: {} (supported: 16, 24, 32)", bit_depth));
}

bool isPackableBitDepth(int32_t bit_depth) {
  return bit_depth == 16 || bit_depth == 24 || bit_depth == 32;
}

void packSamples(std::span<const int32_t> samples, int32_t bit_depth, std::span<std::byte> out) {
  std::byte* p = out.data();
  switch (bit_depth) {
    case 16:
      for (const int32_t s : samples) {
        const auto v = static_cast<uint16_t>(audio::SampleToInt16(s));
        *p++ = static_cast<std::byte>(v & 0xFF);
        *p++ = static_cast<std::byte>(v >> 8);
      }
      break;
    case 24:
      for (const int32_t s : samples) {
        const auto v = static_cast<uint32_t>(s);
        *p++ = static_cast<std::byte>(v & 0xFF);
        *p++ = static_cast<std::byte>((v >> 8) & 0xFF);
        *p++ = static_cast<std::byte>((v >> 16) & 0xFF);
      }
      break;
    case 32:
      for (const int32_t s : samples) {
        const auto v = static_cast<uint32_t>(s);
        *p++ = std::byte{0};
        *p++ = static_cast<std::byte>(v & 0xFF);
        *p++ = static_cast<std::byte>((v >> 8) & 0xFF);
        *p++ = static_cast<std::byte>((v >> 16) & 0xFF);
      }
      break;
    default:
      break;
  }
}

base::Result<std::vector<std::byte>> convertSamplesToBytes(std::span<const int32_t> samples,
                                                           int32_t bit_depth) {
  if (!isPackableBitDepth(bit_depth)) {
    return base::Fail(fmt::format("unsupported bit depth: {}", bit_depth));
  }
  std::vector<std::byte> out(samples.size() * static_cast<std::size_t>(bit_depth / 8));
  packSamples(samples, bit_depth, out);
  return out;
}

int32_t clampVolume(int32_t volume) { return std::clamp(volume, 0, 100); }

void logVolumeSet(int32_t volume) { base::Logf("Volume set to {}", volume); }

void logMuted(bool muted) { base::Logf("Muted: {}", base::FormatBool(muted)); }

void Meter::emitMeterLevels(std::span<const int32_t> samples, int32_t channels) {
  emitMeterLevelsAt(samples, channels, Clock::now());
}

void Meter::emitMeterLevelsAt(std::span<const int32_t> samples, int32_t channels,
                              Clock::time_point now) {
  using namespace std::chrono_literals;
  if (channels <= 0 || samples.empty()) return;
  {
    std::lock_guard lock(meterMu_);
    if (lastMeterEmit_ && now - *lastMeterEmit_ < 100ms) return;
    lastMeterEmit_ = now;
  }
  std::vector<int64_t> peaks(static_cast<std::size_t>(channels), 0);
  // A channel at a time: a plain reduction, which the compiler vectorizes.
  for (std::size_t c = 0; c < peaks.size(); ++c) {
    int64_t peak = 0;
    for (std::size_t i = c; i < samples.size(); i += peaks.size()) {
      peak = std::max(peak, std::abs(static_cast<int64_t>(samples[i])));
    }
    peaks[c] = peak;
  }
  const std::vector<std::string> labels = meterChannelLabels(channels);
  std::string line = "METER";
  for (std::size_t c = 0; c < peaks.size(); ++c) {
    line += fmt::format(" {}={:.1f}", labels[c], peakToDBFS(peaks[c]));
  }
  base::LogLine(line);
}

}  // namespace tessavox::output
