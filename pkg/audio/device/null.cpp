// The silent backend: no devices, and a playback device whose callback a
// timer thread calls at the real-time rate, the data going nowhere.

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "pkg/audio/device/backend.h"
#include "pkg/audio/device/realtime.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::device::detail {

namespace {

class NullDevice final : public Device {
 public:
  explicit NullDevice(DeviceConfig config)
      : config_(std::move(config)),
        frames_(PeriodFrames(config_)),
        period_(std::chrono::nanoseconds(int64_t{frames_} * 1'000'000'000 / config_.sampleRate)),
        buffer_(frames_ * FrameBytes(config_)) {}

  ~NullDevice() override { (void)Stop(); }

  base::Status Start() override {
    if (thread_.Joinable()) return {};
    stop_ = task::Signal();
    thread_ = task::Task("tv-audio-null", [this, stop = stop_] {
      CatchAll([&] { run(stop); },
               [this](const char* what) {
                 ReportFailure(config_, base::Error(fmt::format("null: playback: {}", what)));
               });
    });
    return {};
  }

  base::Status Stop() override {
    if (!thread_.Joinable()) return {};
    stop_.Fire();
    thread_.Join();
    thread_ = task::Task();
    return {};
  }

 private:
  void run(const task::Signal& stop) {
    PromoteAudioThread();
    auto due = task::Clock::now();
    // One period is handed over at once, as a device asks for its first buffer.
    // Each tick "plays" the period that the one before it was handed, so what
    // the callback fills leaves at the next tick, however late this one woke.
    while (!stop.Fired()) {
      due += period_;
      const auto delay = std::max(due - task::Clock::now(), task::Clock::duration::zero());
      config_.onData(buffer_, frames_, delay);
      // After a long stall, keep the pace from now rather than catching up.
      const auto now = task::Clock::now();
      if (now - due > 10 * period_) due = now;
      if (stop.WaitUntil(due)) return;
    }
  }

  const DeviceConfig config_;
  const uint32_t frames_;
  const std::chrono::nanoseconds period_;
  std::vector<std::byte> buffer_;
  task::Signal stop_;
  task::Task thread_;
};

class NullContext final : public Context {
 public:
  Backend backend() const override { return Backend::kNull; }

  base::Result<std::vector<PlaybackDeviceInfo>> PlaybackDevices() override {
    return std::vector<PlaybackDeviceInfo>{};
  }

  base::Result<std::vector<NativeFormat>> NativeFormats(const DeviceId&) override {
    return std::vector<NativeFormat>{
        {SampleFormat::kS16, 0, 0}, {SampleFormat::kS24, 0, 0}, {SampleFormat::kS32, 0, 0}};
  }

  base::Result<std::unique_ptr<Device>> OpenPlayback(DeviceConfig config) override {
    if (auto ok = CheckConfig(config); !ok) return base::Fail("null: open playback", ok.error());
    return std::make_unique<NullDevice>(std::move(config));
  }
};

}  // namespace

std::unique_ptr<Context> NewNullContext() { return std::make_unique<NullContext>(); }

}  // namespace tessavox::device::detail
