#pragma once

// The playback-device layer over the sound systems' client libraries, which it
// loads at run time: nothing here links a sound library.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tessavox::device {

enum class Backend { kPulseAudio, kAlsa, kJack, kNull };
// "pulseaudio", "alsa", "jack", "null".
const char* BackendName(Backend b);

enum class SampleFormat { kUnknown, kU8, kS16, kS24 /* packed 3 bytes */, kS32, kF32 };
// 0 for kUnknown.
std::size_t BytesPerSample(SampleFormat f);
// "U8", "S16", "S24", "S32", "F32", "unknown".
const char* SampleFormatName(SampleFormat f);

// Opaque 256-byte identifier that opens or queries the device again. Every
// backend keeps a zero-terminated text in it (a sink name, a PCM name).
struct DeviceId {
  std::array<char, 256> bytes{};
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};
// For ALSA: a raw PCM name (<= 255 bytes) given as an ID opens directly.
// Longer names are cut to 255 bytes.
DeviceId AlsaDeviceId(std::string_view pcmName);
// The text up to the first zero byte.
std::string_view DeviceIdText(const DeviceId& id);

struct PlaybackDeviceInfo {
  std::string name;  // up to 255 bytes
  bool isDefault = false;
  DeviceId id;
};

struct NativeFormat {
  SampleFormat format = SampleFormat::kUnknown;
  uint32_t channels = 0;    // 0 = any count
  uint32_t sampleRate = 0;  // 0 = any rate
  friend bool operator==(const NativeFormat&, const NativeFormat&) = default;
};

// Fills `out` (frames * channels * BytesPerSample(format) bytes, interleaved,
// little-endian) on the layer's own thread. It must fill every byte (silence
// when it has nothing). `frames` varies from call to call. `delay` is how long
// after the call the first frame of `out` leaves the sound server, as the
// backend measures it then, never negative; kUnknownDelay when it cannot tell
// (as a stream starts, after an underrun). It must not call Start, Stop or the
// destructor of its own device.
using DataCallback =
    std::function<void(std::span<std::byte> out, uint32_t frames, std::chrono::nanoseconds delay)>;
inline constexpr std::chrono::nanoseconds kUnknownDelay{-1};

// Called at most once, on the layer's thread, when the stream has died for
// good (its server went away, the device vanished): the device plays no more
// and has to be replaced. The same rules as for DataCallback hold.
using FailureCallback = std::function<void(const base::Error& cause)>;

struct DeviceConfig {
  SampleFormat format = SampleFormat::kS16;  // kS16, kS24 or kS32
  uint32_t channels = 2;
  uint32_t sampleRate = 48000;  // JACK: must be the server's rate
  uint32_t periodMs = 20;       // JACK: the server's period instead
  std::optional<DeviceId> id;   // nullopt: the backend's default device
  DataCallback onData;
  FailureCallback onFailure;  // may be empty
};

// A playback device, made stopped. It does not depend on the Context that
// opened it and may outlive it. Its calls are for one thread at a time.
class Device {
 public:
  virtual ~Device() = default;  // teardown (stops first if running)
  // Starting a running device does nothing.
  virtual base::Status Start() = 0;
  // When it returns, no callback runs any more. Stopping a stopped device does
  // nothing.
  virtual base::Status Stop() = 0;
};

class Context {
 public:
  // Tries PulseAudio (never autospawning a server), ALSA, JACK (never starting
  // a server), then the silent null backend; a backend whose library is
  // missing or whose server does not answer is skipped. ALSA counts as not
  // answering when its configuration does not load or it offers no playback
  // device at all.
  static base::Result<std::unique_ptr<Context>> New();
  // Test support: only the given backends, in that order.
  static base::Result<std::unique_ptr<Context>> New(std::span<const Backend> order);
  virtual ~Context() = default;
  virtual Backend backend() const = 0;
  // The three calls below are safe from several threads at once.
  virtual base::Result<std::vector<PlaybackDeviceInfo>> PlaybackDevices() = 0;
  virtual base::Result<std::vector<NativeFormat>> NativeFormats(const DeviceId& id) = 0;
  virtual base::Result<std::unique_ptr<Device>> OpenPlayback(DeviceConfig config) = 0;

  // Why New passed over the backends before this one ("; " between them),
  // empty when it was the first: a failure of a fallback says it too.
  const std::string& PassedOver() const { return passedOver_; }

 private:
  std::string passedOver_;
};

}  // namespace tessavox::device
