/*
 * Turns 24-bit samples held in int32_t into what a sink plays and logs: a software gain with
 * clamping, packing into little-endian PCM bytes of 16, 24 or 32 bits, and a rate-limited
 * per-channel peak meter. applyVolume allocates and defers to applyVolumeInto, so both share one
 * loop. convertSamplesToBytes checks the depth with isPackableBitDepth before packSamples fills a
 * buffer sized from that depth. Meter keeps the instant of its last line under a mutex, and only
 * the caller that claims the 100 ms slot scans the samples, through channelPeaks,
 * meterChannelLabels and peakToDBFS, to build one METER line.
 */
#include "pkg/audio/output/volume.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "pkg/audio/output/output.h"
#include "pkg/audio/types.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tessavox::output {

// A function-local static, so every call returns the same Error node and callers can match it with
// Error::Is.
const base::Error& ErrNotInitialized() {
  static const base::Error err("output not initialized");
  return err;
}

const base::Error& ErrOutOfMemory() {
  static const base::Error err("out of memory");
  return err;
}

// Volume is used as given: 50 gives 0.5^1.5 ≈ 0.3536, 25 gives 0.125, and 200 would give about
// 2.83, since nothing here clamps it.
double getVolumeMultiplier(int32_t volume, bool muted) {
  if (muted) return 0.0;
  return std::pow(static_cast<double>(volume) / 100.0, 1.5);
}

// Allocates a zeroed vector of the input's length and fills it through applyVolumeInto; the input
// span is only read.
std::vector<int32_t> applyVolume(std::span<const int32_t> samples, int32_t volume, bool muted) {
  std::vector<int32_t> out(samples.size());
  applyVolumeInto(samples, volume, muted, out);
  return out;
}

// Nothing checks the size of out; it must have at least samples.size() elements.
void applyVolumeInto(std::span<const int32_t> samples, int32_t volume, bool muted,
                     std::span<int32_t> out) {
  // Full volume is the common case: no multiplying, only the clamp.
  if (!muted && volume == 100) {
    // With a gain of exactly 1 only the clamp is needed: 9000000 becomes 8388607 and INT32_MIN
    // becomes -8388608.
    std::transform(samples.begin(), samples.end(), out.begin(),
                   [](int32_t v) { return std::clamp(v, kSampleMin, kSampleMax); });
    return;
  }
  // Muted gives a gain of 0, so every product is 0 and out ends up all zeros.
  const double gain = getVolumeMultiplier(volume, muted);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Clamping before the conversion keeps it defined for any gain; the
    // truncation toward zero gives the same result as clamping after it.
    const double scaled =
        std::clamp(static_cast<double>(samples[i]) * gain, static_cast<double>(kSampleMin),
                   static_cast<double>(kSampleMax));
    // Example at volume 50: 8388607 × 0.35355 ≈ 2965820.6 becomes 2965820, and 3 gives 1.06, which
    // becomes 1.
    out[i] = static_cast<int32_t>(scaled);
  }
}

// A channel count of zero or below gives an empty list, because the loop never runs.
std::vector<std::string> meterChannelLabels(int32_t channels) {
  if (channels == 1) return {"M"};
  if (channels == 2) return {"L", "R"};
  std::vector<std::string> labels;
  for (int32_t c = 0; c < channels; ++c) labels.push_back(std::to_string(c));
  return labels;
}

// Non-positive peaks and anything under -60 dB (peaks up to about 8388) give -60. 4194304 gives
// 20·log10(0.5) ≈ -6.02. 8388608, the magnitude of a negative full-scale sample, gives a small
// positive value, since nothing caps the top.
double peakToDBFS(int64_t peak) {
  if (peak <= 0) return -60.0;
  const double db = 20.0 * std::log10(static_cast<double>(peak) / kSampleMax);
  return db < -60.0 ? -60.0 : db;
}

base::Error unsupportedBitDepth(int32_t bitDepth) {
  return base::Error(fmt::format("unsupported bit depth: {} (supported: 16, 24, 32)", bitDepth));
}

bool isPackableBitDepth(int32_t bitDepth) {
  return bitDepth == 16 || bitDepth == 24 || bitDepth == 32;
}

// An empty span leaves the OR at 0 and returns true.
bool inSampleRange(std::span<const int32_t> samples) {
  // Offset into 0..2^24 - 1, where no bit above 23 is set: an OR over the
  // list, which vectorizes where a compare and branch per sample would not.
  uint32_t above = 0;
#pragma GCC unroll 4
  for (const int32_t s : samples) {
    // kSampleMax minus kSampleMin is 16777215, which shifted by 24 is 0. 8388608 maps to 16777216,
    // which gives 1. Values below kSampleMin wrap to large unsigned numbers and also set high
    // bits.
    above |= (static_cast<uint32_t>(s) - static_cast<uint32_t>(kSampleMin)) >> 24;
  }
  return above == 0;
}

// A depth other than 16, 24 or 32 writes nothing and leaves out unchanged. 16-bit keeps bits
// 8..23, 24-bit keeps the low three bytes, and 32-bit puts a zero byte first so the 24 bits fill
// the top of a little-endian word.
void packSamples(std::span<const int32_t> samples, int32_t bitDepth, std::span<std::byte> out) {
  std::byte* p = out.data();
  switch (bitDepth) {
    case 16:
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const int16_t v = audio::SampleToInt16(samples[i]);
        // Chosen at compile time; the other branch writes the low byte first, so both give the
        // same little-endian bytes.
        if constexpr (std::endian::native == std::endian::little) {
          std::memcpy(p + 2 * i, &v, sizeof v);  // a plain store, which vectorizes
        } else {
          p[2 * i] = static_cast<std::byte>(static_cast<uint16_t>(v) & 0xFF);
          p[2 * i + 1] = static_cast<std::byte>(static_cast<uint16_t>(v) >> 8);
        }
      }
      break;
    case 24:
      for (const int32_t s : samples) {
        // Bits above 23 are dropped: -1 becomes FF FF FF, and 0x7F123456 becomes 56 34 12.
        const auto v = static_cast<uint32_t>(s);
        *p++ = static_cast<std::byte>(v & 0xFF);
        *p++ = static_cast<std::byte>((v >> 8) & 0xFF);
        *p++ = static_cast<std::byte>((v >> 16) & 0xFF);
      }
      break;
    case 32:
      for (const int32_t s : samples) {
        // Example: 0x123456 becomes 00 56 34 12.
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
                                                           int32_t bitDepth) {
  // Checked first because packSamples writes nothing for other depths; 20 / 8 = 2 would otherwise
  // yield a zero-filled buffer.
  if (!isPackableBitDepth(bitDepth)) {
    return base::Fail(fmt::format("unsupported bit depth: {}", bitDepth));
  }
  // Integer division gives 2, 3 or 4 bytes per sample, exactly the size packSamples expects.
  std::vector<std::byte> out(samples.size() * static_cast<std::size_t>(bitDepth / 8));
  packSamples(samples, bitDepth, out);
  return out;
}

// Limits to 0..100 inclusive; INT32_MIN becomes 0.
int32_t clampVolume(int32_t volume) { return std::clamp(volume, 0, 100); }

void logVolumeSet(int32_t volume) { base::Logf("Volume set to {}", volume); }

void logMuted(bool muted) { base::Logf("Muted: {}", base::FormatBool(muted)); }

namespace {

// The largest magnitude among samples whose extremes are `high` and `low`.
int64_t peakOf(int32_t high, int32_t low) { return std::max(int64_t{high}, -int64_t{low}); }

// Mono and stereo in plain reductions, which the compiler vectorizes.
std::vector<int64_t> monoPeaks(std::span<const int32_t> samples) {
  // Both extremes start at 0, so an empty span or all-positive samples keep low at 0 and the peak
  // is never negative.
  int32_t high = 0;
  int32_t low = 0;
  for (const int32_t s : samples) {
    high = std::max(high, s);
    low = std::min(low, s);
  }
  // peakOf negates the low in 64 bits, so -8388608 yields 8388608 without overflow.
  return {peakOf(high, low)};
}

std::vector<int64_t> stereoPeaks(std::span<const int32_t> samples) {
  int32_t highLeft = 0;
  int32_t lowLeft = 0;
  int32_t highRight = 0;
  int32_t lowRight = 0;
  // Even indices are left and odd indices right; with an odd count, the last sample is left over
  // after the frames.
  const std::size_t frames = samples.size() / 2;
  for (std::size_t f = 0; f < frames; ++f) {
    highLeft = std::max(highLeft, samples[2 * f]);
    lowLeft = std::min(lowLeft, samples[2 * f]);
    highRight = std::max(highRight, samples[2 * f + 1]);
    lowRight = std::min(lowRight, samples[2 * f + 1]);
  }
  if (samples.size() % 2 != 0) {  // a partial last frame
    highLeft = std::max(highLeft, samples.back());
    lowLeft = std::min(lowLeft, samples.back());
  }
  return {peakOf(highLeft, lowLeft), peakOf(highRight, lowRight)};
}

std::vector<int64_t> channelPeaks(std::span<const int32_t> samples, std::size_t channels) {
  if (channels == 1) return monoPeaks(samples);
  if (channels == 2) return stereoPeaks(samples);
  // Sample i goes to channel i % channels, so a trailing partial frame only touches the first
  // channels; the 64-bit abs also covers INT32_MIN.
  std::vector<int64_t> peaks(channels, 0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    int64_t& peak = peaks[i % channels];
    peak = std::max(peak, std::abs(int64_t{samples[i]}));
  }
  return peaks;
}

}  // namespace

// Reads the steady clock once and defers to emitMeterLevelsAt.
void Meter::emitMeterLevels(std::span<const int32_t> samples, int32_t channels) {
  emitMeterLevelsAt(samples, channels, Clock::now());
}

void Meter::emitMeterLevelsAt(std::span<const int32_t> samples, int32_t channels,
                              Clock::time_point now) {
  using namespace std::chrono_literals;
  // Returning before the lock means an empty or channel-less call never claims the 100 ms slot.
  if (channels <= 0 || samples.empty()) return;
  {
    std::lock_guard lock(meterMu_);
    // Lines at t0 and t0+100ms are both emitted, but one at t0+99ms is dropped. Checking and
    // claiming under one lock lets only one of several concurrent callers through.
    if (lastMeterEmit_ && now - *lastMeterEmit_ < 100ms) return;
    lastMeterEmit_ = now;
  }
  // The scan runs after the lock is released, so other callers are not held while the samples are
  // read.
  const std::vector<int64_t> peaks = channelPeaks(samples, static_cast<std::size_t>(channels));
  const std::vector<std::string> labels = meterChannelLabels(channels);
  std::string line = "METER";
  for (std::size_t c = 0; c < peaks.size(); ++c) {
    // labels and peaks have one entry per channel for any positive count, so the indices match;
    // values print with one decimal, e.g. L=-6.0.
    line += fmt::format(" {}={:.1f}", labels[c], peakToDBFS(peaks[c]));
  }
  base::LogLine(line);
}

}  // namespace tessavox::output
