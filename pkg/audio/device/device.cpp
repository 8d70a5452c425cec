/*
 * Backend-independent parts of the device layer: the enum name and size tables, packing text into
 * a DeviceId and reading it back, choosing a backend in Context::New, checking a configuration,
 * sizing a period, reporting a stream's failure, and turning interleaved integer samples into
 * per-channel floats. Context::New calls each backend's factory in the given order and keeps the
 * first that succeeds, storing why it passed over the earlier ones. The detail functions are the
 * shared helpers that backend.h declares for the backends.
 */
#include "pkg/audio/device/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/audio/device/backend.h"
#include "pkg/base/log.h"

namespace tessavox::device {

namespace {

// Longest text kept in a name or a DeviceId, which leaves the last of the ID's 256 bytes as its
// zero terminator.
constexpr std::size_t kMaxTextBytes = 255;

// Reads one little-endian sample at `p` as a signed value; any format but S16, S24 and S32 reads
// as 0. For example, S16 bytes 0x00 0x80 give 0x8000, which the int16_t cast turns into -32768.
int32_t readSample(SampleFormat format, const std::byte* p) {
  const auto b = [p](int i) { return static_cast<uint32_t>(p[i]); };
  switch (format) {
    case SampleFormat::kS16:
      return static_cast<int16_t>(b(0) | b(1) << 8);
    // Example: bytes 00 00 80 become 0x80000000, and shifting that right by 8 gives -8388608;
    // bytes FF FF 7F give 8388607.
    case SampleFormat::kS24:
      // Shifted up to the top of 32 bits and back for the sign.
      return static_cast<int32_t>((b(0) << 8 | b(1) << 16 | b(2) << 24)) >> 8;
    case SampleFormat::kS32:
      return static_cast<int32_t>(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
    default:
      return 0;
  }
}

// The magnitude of the most negative sample, so scaling by its inverse maps full scale into [-1,
// 1): for S16, -32768 gives -1.0 and 32767 gives about 0.99997.
float fullScale(SampleFormat format) {
  switch (format) {
    case SampleFormat::kS16:
      return 32768.0f;
    case SampleFormat::kS24:
      return 8388608.0f;
    default:
      return 2147483648.0f;
  }
}

}  // namespace

const char* BackendName(Backend b) {
  switch (b) {
    case Backend::kPulseAudio:
      return "pulseaudio";
    case Backend::kAlsa:
      return "alsa";
    case Backend::kJack:
      return "jack";
    case Backend::kNull:
      return "null";
  }
  // Reached only by a value outside the four enumerators.
  return "unknown";
}

std::size_t BytesPerSample(SampleFormat f) {
  switch (f) {
    case SampleFormat::kU8:
      return 1;
    case SampleFormat::kS16:
      return 2;
    case SampleFormat::kS24:
      return 3;
    case SampleFormat::kS32:
    case SampleFormat::kF32:
      return 4;
    case SampleFormat::kUnknown:
      break;
  }
  return 0;
}

const char* SampleFormatName(SampleFormat f) {
  switch (f) {
    case SampleFormat::kU8:
      return "U8";
    case SampleFormat::kS16:
      return "S16";
    case SampleFormat::kS24:
      return "S24";
    case SampleFormat::kS32:
      return "S32";
    case SampleFormat::kF32:
      return "F32";
    case SampleFormat::kUnknown:
      break;
  }
  return "unknown";
}

DeviceId AlsaDeviceId(std::string_view pcmName) { return detail::MakeId(pcmName); }

std::string_view DeviceIdText(const DeviceId& id) {
  const char* begin = id.bytes.data();
  // strnlen stops at the array's 256 bytes, so an ID with no zero byte yields all 256 bytes.
  return std::string_view(begin, strnlen(begin, id.bytes.size()));
}

base::Result<std::unique_ptr<Context>> Context::New() {
  static constexpr Backend kOrder[] = {Backend::kPulseAudio, Backend::kAlsa, Backend::kJack,
                                       Backend::kNull};
  return New(kOrder);
}

// Each failed attempt adds its message to `skipped`. On success those messages, joined with "; ",
// become passedOver_, which is empty when the first backend works.
base::Result<std::unique_ptr<Context>> Context::New(std::span<const Backend> order) {
  std::vector<std::string> skipped;
  for (Backend b : order) {
    base::Result<std::unique_ptr<Context>> ctx;
    switch (b) {
      case Backend::kPulseAudio:
        ctx = detail::NewPulseContext();
        break;
      case Backend::kAlsa:
        ctx = detail::NewAlsaContext();
        break;
      case Backend::kJack:
        ctx = detail::NewJackContext();
        break;
      case Backend::kNull:
        ctx = detail::NewNullContext();
        break;
    }
    if (ctx) {
      (*ctx)->passedOver_ = fmt::format("{}", fmt::join(skipped, "; "));
      return ctx;
    }
    skipped.push_back(ctx.error().Message());
  }
  // Only an empty `order` gets here with nothing skipped, because every pass through the loop
  // either returns or records a message.
  if (skipped.empty()) return base::Fail("no sound backend to try");
  return base::Fail(fmt::format("no sound backend available: {}", fmt::join(skipped, "; ")));
}

namespace detail {

// The rules are checked in this order, so the first one broken names the error. For example, a
// config with U8 and zero channels reports only the format.
base::Status CheckConfig(const DeviceConfig& config) {
  if (config.format != SampleFormat::kS16 && config.format != SampleFormat::kS24 &&
      config.format != SampleFormat::kS32) {
    return base::Fail(fmt::format("unsupported sample format {} (supported: S16, S24, S32)",
                                  SampleFormatName(config.format)));
  }
  if (config.channels == 0 || config.channels > 32) {
    return base::Fail(fmt::format("unsupported channel count {} (1 to 32)", config.channels));
  }
  if (config.sampleRate == 0 || config.sampleRate > 768'000) {
    return base::Fail(fmt::format("unsupported sample rate {}", config.sampleRate));
  }
  if (config.periodMs == 0 || config.periodMs > 1000) {
    return base::Fail(fmt::format("unsupported period {}ms (1 to 1000)", config.periodMs));
  }
  if (!config.onData) return base::Fail("no data callback");
  return {};
}

// The empty second handler swallows whatever the callback or the logging throws, which keeps this
// function noexcept.
void ReportFailure(const DeviceConfig& config, const base::Error& cause) noexcept {
  CatchAll(
      [&] {
        if (config.onFailure) {
          config.onFailure(cause);
        } else {
          base::Logf("{}", cause.Message());
        }
      },
      [](const char*) {});
}

// Computed in 64 bits, so an unchecked configuration cannot overflow the product. For example,
// 48000 Hz at 20 ms gives 960 frames, 44100 Hz at 1 ms truncates to 44, and a result of 0 is
// raised to 1.
uint32_t PeriodFrames(const DeviceConfig& config) {
  const uint64_t frames = uint64_t{config.sampleRate} * config.periodMs / 1000;
  return static_cast<uint32_t>(std::max<uint64_t>(frames, 1));
}

// When the name is longer than the limit, name[255] is the first byte cut off. If it is a
// continuation byte, its character straddles the cut, so `end` backs up to that character's lead
// byte and drops the whole character. For example, a 3-byte character in bytes 254 to 256 leaves
// 254 bytes.
std::string DeviceName(std::string_view name) {
  if (name.size() <= kMaxTextBytes) return std::string(name);
  std::size_t end = kMaxTextBytes;
  // Back off continuation bytes (10xxxxxx) to the start of their sequence.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// The array starts zeroed and at most 255 bytes are copied, so the result stays zero-terminated. A
// text with a zero byte inside it reads back shorter through DeviceIdText.
DeviceId MakeId(std::string_view text) {
  DeviceId id;
  std::memcpy(id.bytes.data(), text.data(), std::min(text.size(), kMaxTextBytes));
  return id;
}

// Frame f supplies one sample to each channel in turn. Nothing is written when the format has no
// size or `in` holds fewer than `frames` whole frames. Example, S16 stereo: bytes 00 40 00 C0 give
// 16384 and -16384, so left gets 0.5 and right gets -0.5.
void DeinterleaveToFloat(SampleFormat format, std::span<const std::byte> in, uint32_t frames,
                         std::span<float* const> channels) {
  const std::size_t bytes = BytesPerSample(format);
  const std::size_t frameBytes = bytes * channels.size();
  if (bytes == 0 || in.size() < frameBytes * frames) return;
  const float scale = 1.0f / fullScale(format);
  const std::byte* p = in.data();
  for (uint32_t f = 0; f < frames; ++f) {
    for (float* out : channels) {
      out[f] = static_cast<float>(readSample(format, p)) * scale;
      p += bytes;
    }
  }
}

}  // namespace detail
}  // namespace tessavox::device
