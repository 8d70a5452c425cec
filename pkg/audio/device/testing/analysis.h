#pragma once

// Reading and judging recorded sound: is it the tone that was played, at the
// level it was played, without gaps?

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/audio/device/device.h"
#include "pkg/base/error.h"

namespace tessavox::device::testbeds {

// Interleaved samples, full scale [-1, 1).
struct Recording {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;

  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
  double seconds() const {
    return sampleRate == 0 ? 0 : static_cast<double>(frames()) / sampleRate;
  }
  std::vector<float> Channel(uint32_t c) const;
};

// Interleaved little-endian integer (U8, S16, packed S24, S32) or float data.
Recording Decode(std::span<const std::byte> data, SampleFormat format, uint32_t channels,
                 uint32_t sampleRate);
base::Result<std::vector<std::byte>> ReadFile(const std::string& path);
base::Result<Recording> ReadRaw(const std::string& path, SampleFormat format, uint32_t channels,
                                uint32_t sampleRate);
// A WAV file of 16, 24 or 32-bit integer or 32-bit float samples.
base::Result<Recording> ReadWav(const std::string& path);

double Rms(std::span<const float> x);
// Amplitude of the sine at `hz` in x (Goertzel over the whole span).
double ToneAmplitude(std::span<const float> x, double hz, uint32_t sampleRate);
// From the rising zero crossings, interpolated between samples; 0 without two.
double EstimateFrequency(std::span<const float> x, uint32_t sampleRate);

struct Gap {
  double startMs = 0;  // from the start of the span searched
  double lengthMs = 0;
};
// Stretches where the RMS over `window_ms` windows stays below `floor`.
std::vector<Gap> FindGaps(std::span<const float> x, uint32_t sampleRate, double floor,
                          double windowMs);

struct ToneReport {
  double leadMs = 0;       // silence before the tone
  double soundingS = 0;    // from the first to the last loud sample
  double frequencyHz = 0;  // by zero crossings
  double amplitude = 0;    // of the component at the expected frequency
  double rms = 0;
  double purity = 0;      // share of the power at the expected frequency, 0..1
  std::vector<Gap> gaps;  // inside the sounding part
};
// Judges the sounding part of x (silence before and after is trimmed) as a
// tone of `hz`. Gaps are windows of two cycles (at least 1 ms) below a
// quarter of the tone's RMS.
ToneReport AnalyzeTone(std::span<const float> x, uint32_t sampleRate, double hz);
std::string Describe(const ToneReport& r);

// The tone at `hz` (within 1%) and `amplitude` (within 5%), pure (>= 0.98),
// at least `min_seconds` long, without a gap.
::testing::AssertionResult IsSteadyTone(const ToneReport& r, double hz, double amplitude,
                                        double minSeconds);

// A sine for data callbacks: the same sample on every channel, the phase
// running on from call to call. Not thread-safe: one callback thread.
class ToneSource {
 public:
  ToneSource(double hz, double amplitude, SampleFormat format, uint32_t channels,
             uint32_t sampleRate);
  void Fill(std::span<std::byte> out, uint32_t frames);
  uint64_t framesDone() const { return frames_; }

 private:
  double hz_, amplitude_;
  SampleFormat format_;
  uint32_t channels_, rate_;
  uint64_t frames_ = 0;
};

// Writes `value` (full scale [-1, 1]) as one little-endian sample of `format`.
void PutSample(SampleFormat format, double value, std::byte* out);

}  // namespace tessavox::device::testbeds
