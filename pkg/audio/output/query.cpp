/*
 * Turns the device layer's playback enumeration into PlaybackDevice values, resolves a user-given
 * name to one of them, and reports that device's capabilities from its native formats.
 * ListPlaybackDevices and QueryDeviceCapabilities each create their own context and hand it to the
 * variants ending in In, which do the work against any context. matchDevice resolves a name in a
 * fixed order: an empty name picks the default device, then an exact name, then a unique short
 * name, and finally a raw ALSA ID built from the name's bytes. capsFromFormats folds the usable
 * native formats into a maximum bit depth, a maximum rate and a sorted list of distinct rates.
 */
#include "pkg/audio/output/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tessavox::output {

namespace {

constexpr std::size_t kMaxRawNameBytes = 255;

// Each device's quoted name, sorted by bytes, joined with ", ".
std::string availableList(std::span<const PlaybackDevice> devices) {
  std::vector<std::string> quoted;
  quoted.reserve(devices.size());
  for (const PlaybackDevice& d : devices) quoted.push_back(base::Quote(d.Name));
  // Sorting makes the list independent of enumeration order.
  std::sort(quoted.begin(), quoted.end());
  return fmt::format("{}", fmt::join(quoted, ", "));
}

// The part before the first ", "; none when absent or at the start.
std::optional<std::string_view> shortName(std::string_view name) {
  // For example, "Speakers, Analog" gives "Speakers"; ", Analog" gives none because its comma is
  // at index 0.
  const std::size_t comma = name.find(", ");
  if (comma == std::string_view::npos || comma == 0) return std::nullopt;
  return name.substr(0, comma);
}

}  // namespace

base::Error contextInitError(const base::Error& cause) {
  return base::Error::Wrap("failed to initialize audio context", cause);
}

base::Result<std::vector<PlaybackDevice>> listPlaybackDevicesIn(device::Context& ctx) {
  auto infos = ctx.PlaybackDevices();
  if (!infos) return base::Fail("enumerate playback devices", infos.error());
  std::vector<PlaybackDevice> devices;
  devices.reserve(infos->size());
  for (device::PlaybackDeviceInfo& info : *infos) {
    std::string name = std::move(info.name);
    // The name is cut at its first NUL, so "Foo\0junk" becomes "Foo".
    if (const std::size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    devices.push_back(PlaybackDevice{std::move(name), info.isDefault, info.id});
  }
  return devices;
}

base::Result<std::vector<PlaybackDevice>> ListPlaybackDevices() {
  auto ctx = device::Context::New();
  if (!ctx) return base::Fail(contextInitError(ctx.error()));
  return listPlaybackDevicesIn(**ctx);
}

base::Result<device::DeviceId> rawALSADeviceID(std::string_view name) {
  // Longer names are refused before their bytes are copied into the fixed ID.
  if (name.size() > kMaxRawNameBytes) {
    return base::Fail(fmt::format("device name {} too long for an ALSA device ID (max {} bytes)",
                                  base::Quote(name), kMaxRawNameBytes));
  }
  device::DeviceId id;
  // Only name.size() bytes are copied into the front of the ID, with no terminator added.
  std::memcpy(id.bytes.data(), name.data(), name.size());
  return id;
}

base::Result<std::optional<PlaybackDevice>> matchDevice(std::span<const PlaybackDevice> devices,
                                                        std::string_view name) {
  // An empty name is never an error: it gives the default device, else the first device, else
  // none.
  if (name.empty()) {
    const auto def = std::find_if(devices.begin(), devices.end(),
                                  [](const PlaybackDevice& d) { return d.IsDefault; });
    if (def != devices.end()) return *def;
    if (!devices.empty()) return devices.front();
    return std::nullopt;
  }
  const auto exact = std::find_if(devices.begin(), devices.end(),
                                  [&](const PlaybackDevice& d) { return d.Name == name; });
  if (exact != devices.end()) return *exact;

  // Every short-name match is counted, but only the first is kept. With "Speakers, A" and
  // "Speakers, B" and the name "Speakers", matches reaches 2 and the name is reported as
  // ambiguous.
  const PlaybackDevice* byShort = nullptr;
  int matches = 0;
  for (const PlaybackDevice& d : devices) {
    // A device with no short name gives nullopt, which never equals the name.
    if (shortName(d.Name) == name) {
      if (matches++ == 0) byShort = &d;
    }
  }
  if (matches == 1) return *byShort;
  if (matches > 1) {
    return base::Fail(fmt::format(
        "audio device {} is ambiguous (matches {} devices by short name); use the full quoted "
        "name. Available: {}",
        base::Quote(name), matches, availableList(devices)));
  }

  // This is reached only when nothing matched by name. The error text differs depending on whether
  // enumeration found any devices.
  auto raw = rawALSADeviceID(name);
  if (!raw) {
    if (devices.empty()) {
      return base::Fail(base::Error(
          fmt::format("audio device {} not found (no playback devices enumerated) and could not "
                      "be opened as a raw device name: {}",
                      base::Quote(name), raw.error()),
          raw.error()));
    }
    return base::Fail(fmt::format(
        "audio device {} not found; available: {} (also failed as a raw device name: {})",
        base::Quote(name), availableList(devices), raw.error()));
  }
  base::Logf(
      "Device {} not in miniaudio's enumeration; attempting to open it directly as a raw ALSA PCM "
      "name",
      base::Quote(name));
  // A raw device is never marked default.
  return PlaybackDevice{std::string(name), false, *raw};
}

// F32 counts as 32 bits. U8 and unknown formats give 0, which capsFromFormats skips.
int32_t formatBits(device::SampleFormat format) {
  switch (format) {
    case device::SampleFormat::kS16:
      return 16;
    case device::SampleFormat::kS24:
      return 24;
    case device::SampleFormat::kS32:
    case device::SampleFormat::kF32:
      return 32;
    case device::SampleFormat::kU8:
    case device::SampleFormat::kUnknown:
      break;
  }
  return 0;
}

DeviceCapabilities capsFromFormats(std::span<const device::NativeFormat> formats) {
  DeviceCapabilities caps;
  bool anyRate = false;
  for (const device::NativeFormat& f : formats) {
    const int32_t bits = formatBits(f.format);
    if (bits == 0) continue;
    caps.MaxBitDepth = std::max(caps.MaxBitDepth, bits);
    // Rate 0 marks an entry that accepts every rate: it raises nothing.
    const auto rate = static_cast<int32_t>(std::min<uint32_t>(f.sampleRate, INT32_MAX));
    caps.MaxSampleRate = std::max(caps.MaxSampleRate, rate);
    if (rate == 0) anyRate = true;
    caps.SampleRates.push_back(rate);
  }
  // A single any-rate entry empties the list but leaves the maximum from the other entries. For
  // example, rates {48000, 0, 44100} give an empty list and a maximum of 48000, while {48000,
  // 44100, 48000} give [44100, 48000].
  if (anyRate) {
    caps.SampleRates.clear();
  } else {
    std::sort(caps.SampleRates.begin(), caps.SampleRates.end());
    caps.SampleRates.erase(std::unique(caps.SampleRates.begin(), caps.SampleRates.end()),
                           caps.SampleRates.end());
  }
  return caps;
}

base::Result<DeviceCapabilities> queryDeviceCapabilitiesIn(device::Context& ctx,
                                                           std::string_view name) {
  auto devices = listPlaybackDevicesIn(ctx);
  if (!devices) return base::Fail(devices.error());
  auto selected = matchDevice(*devices, name);
  if (!selected) return base::Fail(selected.error());
  // With no devices and an empty name, the result is empty capabilities rather than an error.
  if (!*selected) return DeviceCapabilities{};
  auto formats = ctx.NativeFormats((*selected)->ID);
  if (!formats) {
    // The quoted name is the resolved device's name, which for a raw fallback is the name as
    // given.
    return base::Fail(base::Error(fmt::format("query device info for {}: {}",
                                              base::Quote((*selected)->Name), formats.error()),
                                  formats.error()));
  }
  return capsFromFormats(*formats);
}

base::Result<DeviceCapabilities> QueryDeviceCapabilities(std::string_view name) {
  auto ctx = device::Context::New();
  if (!ctx) return base::Fail(contextInitError(ctx.error()));
  return queryDeviceCapabilitiesIn(**ctx, name);
}

}  // namespace tessavox::output
