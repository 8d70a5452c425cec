/*
 * Stands in for a device layer: OpenPlayback only stores the sink's data callback in the shared
 * PulledDevice, under its mutex, and returns a device whose Start and Stop do nothing, so the
 * callback runs only when the holder of PulledDevice calls it.
 */
#include "pkg/audio/output/testing/pulled_context.h"

namespace tessavox::output::testing {

base::Result<std::vector<device::PlaybackDeviceInfo>> PulledContext::PlaybackDevices() {
  return std::vector<device::PlaybackDeviceInfo>{};
}

base::Result<std::vector<device::NativeFormat>> PulledContext::NativeFormats(
    const device::DeviceId&) {
  return std::vector<device::NativeFormat>{};
}

base::Result<std::unique_ptr<device::Device>> PulledContext::OpenPlayback(
    device::DeviceConfig config) {
  std::lock_guard lock(pulled_->mu);
  // A later open replaces the stored callback.
  pulled_->onData = std::move(config.onData);
  struct Idle final : device::Device {
    base::Status Start() override { return {}; }
    base::Status Stop() override { return {}; }
  };
  return std::make_unique<Idle>();
}

ContextFactory PulledFactory(std::shared_ptr<PulledDevice> pulled) {
  // Every context made shares the one PulledDevice.
  return [pulled]() -> base::Result<std::unique_ptr<device::Context>> {
    return std::make_unique<PulledContext>(pulled);
  };
}

}  // namespace tessavox::output::testing
