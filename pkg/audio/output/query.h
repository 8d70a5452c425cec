#pragma once

// Playback devices named by text: the listing, the one device-name rule and
// the probe of a device's native formats.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/audio/device/device.h"
#include "pkg/base/error.h"

namespace tessavox::output {

struct PlaybackDevice {
  // Often "short name, description"; the short name is the part before the
  // first ", ".
  std::string Name;
  bool IsDefault = false;
  // Opaque; handed back unchanged to open or query the device.
  device::DeviceId ID;
};

struct DeviceCapabilities {
  int32_t MaxSampleRate = 0;  // Hz; 0 when no native format was usable
  int32_t MaxBitDepth = 0;
  // The specific rates the device opens, ascending; empty when it takes any
  // rate (it resamples) or no native format was usable.
  std::vector<int32_t> SampleRates;
};

// The current playback devices in enumeration order, possibly none. Each
// call uses a context of its own; nothing is cached.
base::Result<std::vector<PlaybackDevice>> ListPlaybackDevices();

// The highest sample rate and bit depth among the native formats of the
// device that `name` selects, and the rates it opens; 0 and 0 when no device
// or no usable format.
base::Result<DeviceCapabilities> QueryDeviceCapabilities(std::string_view name);

// The rest serves the package and its tests.

// The device list of a context, as ListPlaybackDevices reports it.
base::Result<std::vector<PlaybackDevice>> listPlaybackDevicesIn(device::Context& ctx);
base::Result<DeviceCapabilities> queryDeviceCapabilitiesIn(device::Context& ctx,
                                                           std::string_view name);

// The device-name rule: empty selects the default (else the first) device;
// then an exact name, then a unique short name, then the name as a raw ALSA
// PCM name. No device (and no error) only for an empty name and no devices.
base::Result<std::optional<PlaybackDevice>> matchDevice(std::span<const PlaybackDevice> devices,
                                                        std::string_view name);

// The name's bytes followed by zero bytes; fails beyond 255 bytes.
base::Result<device::DeviceId> rawALSADeviceID(std::string_view name);

// 16, 24 or 32 bits; 0 for a format the probe ignores.
int32_t formatBits(device::SampleFormat format);
DeviceCapabilities capsFromFormats(std::span<const device::NativeFormat> formats);

// The wrapped error of a context that could not be set up.
base::Error contextInitError(const base::Error& cause);

}  // namespace tessavox::output
