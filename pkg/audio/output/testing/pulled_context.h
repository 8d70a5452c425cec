#pragma once

// A device-layer context whose one device never runs by itself: the test or
// benchmark calls its data callback, so that the sink's own work is what is
// measured and the callback's timing is the caller's to choose.

#include <memory>
#include <mutex>

#include "pkg/audio/device/device.h"
#include "pkg/audio/output/miniaudio.h"

namespace tessavox::output::testing {

struct PulledDevice {
  std::mutex mu;
  device::DataCallback onData;  // guarded by mu; the last device opened
};

class PulledContext final : public device::Context {
 public:
  explicit PulledContext(std::shared_ptr<PulledDevice> pulled) : pulled_(std::move(pulled)) {}
  device::Backend backend() const override { return device::Backend::kNull; }
  base::Result<std::vector<device::PlaybackDeviceInfo>> PlaybackDevices() override;
  base::Result<std::vector<device::NativeFormat>> NativeFormats(const device::DeviceId&) override;
  base::Result<std::unique_ptr<device::Device>> OpenPlayback(device::DeviceConfig config) override;

 private:
  std::shared_ptr<PulledDevice> pulled_;
};

// The factory for a Miniaudio sink over a PulledContext.
ContextFactory PulledFactory(std::shared_ptr<PulledDevice> pulled);

}  // namespace tessavox::output::testing
