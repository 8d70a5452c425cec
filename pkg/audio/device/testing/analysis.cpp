/*
 * Turns interleaved little-endian PCM bytes, from raw files or RIFF/WAVE files, into float
 * recordings and measures a played sine in them: its RMS, its Goertzel amplitude at an expected
 * frequency, its frequency from rising zero crossings, and its quiet stretches. AnalyzeTone trims
 * quiet samples at both ends and runs each of these measures on what remains. IsSteadyTone turns
 * the resulting ToneReport into a gtest verdict, using Describe's text. PutSample and ToneSource
 * work the other way and write a sine into device buffers. ToneSource keeps its frame count across
 * Fill calls, so the phase carries on from one call to the next.
 */
#include "pkg/audio/device/testing/analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace tessavox::device::testbeds {

namespace {

// Each integer case assembles the bytes low byte first and divides by 2^(bits-1), so the most
// negative code maps to -1.0 and the top code to just below 1.0. For S24 the three bytes go into
// the top of an int32, and the arithmetic shift right by 8 sign-extends them: bytes 00 00 80 give
// 0x80000000 >> 8 = -8388608, which is -1.0. U8 is offset binary, so 0 maps to -1.0 and 128 to 0.
// kUnknown yields 0.
double readSample(SampleFormat format, const std::byte* p) {
  const auto b = [p](int i) { return static_cast<uint32_t>(p[i]); };
  switch (format) {
    case SampleFormat::kU8:
      return (static_cast<double>(b(0)) - 128.0) / 128.0;
    case SampleFormat::kS16:
      return static_cast<int16_t>(b(0) | b(1) << 8) / 32768.0;
    case SampleFormat::kS24:
      return (static_cast<int32_t>(b(0) << 8 | b(1) << 16 | b(2) << 24) >> 8) / 8388608.0;
    case SampleFormat::kS32:
      return static_cast<int32_t>(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24) / 2147483648.0;
    case SampleFormat::kF32:
      return std::bit_cast<float>(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
    case SampleFormat::kUnknown:
      break;
  }
  return 0;
}

// Reads `bytes` bytes little-endian by folding from the last byte down; at most 4 fit the result.
uint32_t le(const std::byte* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint32_t>(p[i]);
  return v;
}

}  // namespace

// Picks every `channels`-th sample starting at index c; a channel number out of range gives an
// empty vector.
std::vector<float> Recording::Channel(uint32_t c) const {
  std::vector<float> out;
  if (c >= channels) return out;
  out.reserve(frames());
  for (std::size_t i = c; i < samples.size(); i += channels) out.push_back(samples[i]);
  return out;
}

// Only whole frames are decoded, and a trailing partial frame is dropped: 10 bytes of S16 stereo
// give 10 / 4 = 2 frames, and the last 2 bytes are ignored. A zero sample size or zero channels
// returns an empty recording that still carries the rate and channel count.
Recording Decode(std::span<const std::byte> data, SampleFormat format, uint32_t channels,
                 uint32_t sampleRate) {
  Recording r{sampleRate, channels, {}};
  const std::size_t bytes = BytesPerSample(format);
  if (bytes == 0 || channels == 0) return r;
  // Whole frames only; a trailing partial frame is dropped.
  const std::size_t frames = data.size() / (bytes * channels);
  r.samples.reserve(frames * channels);
  for (std::size_t i = 0; i < frames * channels; ++i) {
    r.samples.push_back(static_cast<float>(readSample(format, data.data() + i * bytes)));
  }
  return r;
}

base::Result<std::vector<std::byte>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, so the message carries the open's own cause.
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

base::Result<Recording> ReadRaw(const std::string& path, SampleFormat format, uint32_t channels,
                                uint32_t sampleRate) {
  auto data = ReadFile(path);
  if (!data) return base::Fail(data.error());
  return Decode(*data, format, channels, sampleRate);
}

// Walks the chunks after the 12-byte RIFF header. A "fmt " chunk sets code, channels, rate and
// bits, and the first "data" chunk is decoded with whatever those hold at that point, so a data
// chunk that comes before fmt fails as unsupported. 8-bit WAV data is rejected.
base::Result<Recording> ReadWav(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return base::Fail(data.error());
  const std::vector<std::byte>& d = *data;
  const auto tag = [&](std::size_t at, const char* four) {
    return at + 4 <= d.size() && std::memcmp(d.data() + at, four, 4) == 0;
  };
  if (!tag(0, "RIFF") || !tag(8, "WAVE"))
    return base::Fail(fmt::format("{}: not a WAV file", path));
  uint32_t channels = 0, rate = 0, bits = 0, code = 0;
  for (std::size_t at = 12; at + 8 <= d.size();) {
    const uint32_t size = le(d.data() + at + 4, 4);
    const std::size_t body = at + 8;
    // The 16-byte check covers every field read below, the last being bits at offsets 14 to 15.
    if (tag(at, "fmt ") && body + 16 <= d.size()) {
      code = le(d.data() + body, 2);
      channels = le(d.data() + body + 2, 2);
      rate = le(d.data() + body + 4, 4);
      bits = le(d.data() + body + 14, 2);
      // WAVE_FORMAT_EXTENSIBLE keeps the real code in the sub-format.
      if (code == 0xFFFE && body + 26 <= d.size()) code = le(d.data() + body + 24, 2);
    } else if (tag(at, "data")) {
      SampleFormat format = SampleFormat::kUnknown;
      if (code == 1 && bits == 16) format = SampleFormat::kS16;
      if (code == 1 && bits == 24) format = SampleFormat::kS24;
      if (code == 1 && bits == 32) format = SampleFormat::kS32;
      if (code == 3 && bits == 32) format = SampleFormat::kF32;
      if (format == SampleFormat::kUnknown || channels == 0) {
        return base::Fail(
            fmt::format("{}: unsupported WAV format {} with {} bits", path, code, bits));
      }
      // A data chunk that claims more bytes than the file holds is cut to the end of the file.
      const std::size_t len = std::min<std::size_t>(size, d.size() - body);
      return Decode(std::span(d).subspan(body, len), format, channels, rate);
    }
    // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
    at = body + size + (size & 1);
  }
  return base::Fail(fmt::format("{}: no data chunk", path));
}

// An empty span gives 0; the squares are summed in double to keep the precision over long spans.
double Rms(std::span<const float> x) {
  if (x.empty()) return 0;
  double sum = 0;
  for (float v : x) sum += double{v} * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Runs the Goertzel recurrence at hz. The final s1²+s2²−coeff·s1·s2 is the squared DFT magnitude
// there. A sine of amplitude A over N samples has a magnitude near A·N/2, so 2·√power/N returns A.
// max(0) absorbs a tiny negative value from rounding.
double ToneAmplitude(std::span<const float> x, double hz, uint32_t sampleRate) {
  if (x.empty() || sampleRate == 0) return 0;
  const double w = 2 * std::numbers::pi * hz / sampleRate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
  return 2 * std::sqrt(power) / static_cast<double>(x.size());
}

// Frequency = (crossings − 1) whole cycles over the time from the first to the last crossing, in
// samples. For example, 11 crossings 48 samples apart at a rate of 48000 give 10 × 48000 / 480 =
// 1000 Hz. Silence has a peak of 0, so it never arms and yields 0.
double EstimateFrequency(std::span<const float> x, uint32_t sampleRate) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::abs(v));
  // Hysteresis: a crossing counts only after the signal went clearly negative.
  const float low = -0.1f * peak;
  bool armed = false;
  double first = -1, last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i] < low) armed = true;
    if (armed && x[i - 1] < 0 && x[i] >= 0) {
      // Linear interpolation of the crossing: x[i-1] = −0.2 and x[i] = 0.6 place it 0.25 of a
      // sample after i−1. The fraction lies in (0, 1], so t is always positive and the −1 sentinel
      // in `first` is never a real time.
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
      armed = false;
    }
  }
  if (crossings < 2 || last <= first) return 0;
  return static_cast<double>(crossings - 1) * sampleRate / (last - first);
}

std::vector<Gap> FindGaps(std::span<const float> x, uint32_t sampleRate, double floor,
                          double windowMs) {
  std::vector<Gap> gaps;
  // For example, 2 ms at 48000 gives windows of 96 samples and a hop of 24. Because the windows
  // overlap, a dip much shorter than a window may not pull any window's RMS below the floor.
  const auto window = static_cast<std::size_t>(std::max(1.0, windowMs * sampleRate / 1000));
  const std::size_t hop = std::max<std::size_t>(1, window / 4);
  if (x.size() < window) return gaps;
  const double msPerSample = 1000.0 / sampleRate;
  std::size_t runStart = 0;
  bool inGap = false;
  for (std::size_t at = 0; at + window <= x.size(); at += hop) {
    const bool quiet = Rms(x.subspan(at, window)) < floor;
    if (quiet && !inGap) {
      runStart = at;
      inGap = true;
    } else if (!quiet && inGap) {
      // The last quiet window started at at − hop, so the gap runs to that window's end. Its
      // length is therefore rounded up to window boundaries.
      gaps.push_back(Gap{runStart * msPerSample, (at - hop + window - runStart) * msPerSample});
      inGap = false;
    }
  }
  // A gap still open at the end of the span runs to the span's last sample.
  if (inGap) gaps.push_back(Gap{runStart * msPerSample, (x.size() - runStart) * msPerSample});
  return gaps;
}

// A silent span or a zero rate returns an all-zero report. Otherwise the trimming stops at the
// first and last samples whose magnitude is at least a tenth of the peak. The peak sample itself
// qualifies, so the tone span is never empty.
ToneReport AnalyzeTone(std::span<const float> x, uint32_t sampleRate, double hz) {
  ToneReport r;
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::abs(v));
  if (peak == 0 || sampleRate == 0) return r;
  const float loud = 0.1f * peak;
  std::size_t begin = 0, end = x.size();
  while (begin < end && std::abs(x[begin]) < loud) ++begin;
  while (end > begin && std::abs(x[end - 1]) < loud) --end;
  const std::span<const float> tone = x.subspan(begin, end - begin);
  // For example, 480 trimmed samples at 48000 give 10 ms.
  r.leadMs = begin * 1000.0 / sampleRate;
  r.soundingS = static_cast<double>(tone.size()) / sampleRate;
  r.frequencyHz = EstimateFrequency(tone, sampleRate);
  r.amplitude = ToneAmplitude(tone, hz, sampleRate);
  r.rms = Rms(tone);
  // A sine of amplitude A carries power A²/2, so a pure tone gives about 1. Noise or harmonics
  // raise the RMS and push the value down; it is capped at 1 against rounding.
  r.purity = r.rms > 0 ? std::min(1.0, r.amplitude * r.amplitude / 2 / (r.rms * r.rms)) : 0;
  // The window spans two cycles, 2000/hz ms: at 1000 Hz that is 2 ms, and at 440 Hz about 4.5 ms.
  r.gaps = FindGaps(tone, sampleRate, r.rms / 4, std::max(1.0, 2000.0 / hz));
  return r;
}

std::string Describe(const ToneReport& r) {
  std::string gaps;
  for (const Gap& g : r.gaps)
    gaps += fmt::format(" [{:.1f} ms at {:.1f} ms]", g.lengthMs, g.startMs);
  return fmt::format(
      "{:.3f} s of tone after {:.1f} ms: {:.2f} Hz, amplitude {:.4f}, rms {:.4f}, purity {:.4f}, "
      "{} gaps{}",
      r.soundingS, r.leadMs, r.frequencyHz, r.amplitude, r.rms, r.purity, r.gaps.size(), gaps);
}

::testing::AssertionResult IsSteadyTone(const ToneReport& r, double hz, double amplitude,
                                        double minSeconds) {
  // With hz = 440, for example, the frequency must lie within 435.6 to 444.4 Hz, and an expected
  // amplitude of 0.5 allows 0.475 to 0.525.
  const bool ok = std::abs(r.frequencyHz - hz) <= 0.01 * hz &&
                  std::abs(r.amplitude - amplitude) <= 0.05 * amplitude && r.purity >= 0.98 &&
                  r.soundingS >= minSeconds && r.gaps.empty();
  if (ok) return ::testing::AssertionSuccess() << Describe(r);
  return ::testing::AssertionFailure()
         << "expected at least " << minSeconds << " s of " << hz << " Hz at amplitude " << amplitude
         << " without gaps; got " << Describe(r);
}

// Integer formats round v·2^(bits−1) and clamp the result to [−full, full−1], so +1.0 becomes the
// top code: for S16, 32768 is clamped to 32767. Negative values pass through int32 so the
// two's-complement bits survive, and `put` writes the low bytes first; S24 therefore keeps the low
// three bytes. U8 maps +1.0 to 256, which is clamped to 255. kUnknown writes nothing.
void PutSample(SampleFormat format, double value, std::byte* out) {
  const double v = std::clamp(value, -1.0, 1.0);
  const auto put = [out](uint32_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::byte>(bits >> (8 * i));
  };
  const auto scaled = [v](double full) {
    const double s = std::clamp(std::round(v * full), -full, full - 1);
    return static_cast<uint32_t>(static_cast<int32_t>(s));
  };
  switch (format) {
    case SampleFormat::kU8:
      put(static_cast<uint32_t>(std::clamp(std::lround(v * 128 + 128), 0L, 255L)), 1);
      break;
    case SampleFormat::kS16:
      put(scaled(32768.0), 2);
      break;
    case SampleFormat::kS24:
      put(scaled(8388608.0), 3);
      break;
    case SampleFormat::kS32:
      put(scaled(2147483648.0), 4);
      break;
    case SampleFormat::kF32:
      put(std::bit_cast<uint32_t>(static_cast<float>(v)), 4);
      break;
    case SampleFormat::kUnknown:
      break;
  }
}

ToneSource::ToneSource(double hz, double amplitude, SampleFormat format, uint32_t channels,
                       uint32_t sampleRate)
    : hz_(hz), amplitude_(amplitude), format_(format), channels_(channels), rate_(sampleRate) {}

// Writes at most `frames` frames and stops early when `out` cannot hold another whole frame.
// frames_ counts only the frames actually written, so the next call resumes exactly there.
void ToneSource::Fill(std::span<std::byte> out, uint32_t frames) {
  const std::size_t bytes = BytesPerSample(format_);
  std::byte* p = out.data();
  for (uint32_t f = 0; f < frames && p + bytes * channels_ <= out.data() + out.size(); ++f) {
    // The phase from the frame count, so it never drifts however long it runs.
    const double cycles = std::fmod(static_cast<double>(frames_) * hz_ / rate_, 1.0);
    const double value = amplitude_ * std::sin(2 * std::numbers::pi * cycles);
    for (uint32_t c = 0; c < channels_; ++c, p += bytes) PutSample(format_, value, p);
    ++frames_;
  }
  // Whatever the loop did not reach is zeroed, which is the whole buffer when frames is 0.
  std::fill(p, out.data() + out.size(), std::byte{0});
}

}  // namespace tessavox::device::testbeds
