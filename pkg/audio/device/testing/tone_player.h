#pragma once

// For the layer's own real-sound tests: a device of the layer playing a tone.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/audio/device/device.h"
#include "pkg/audio/device/testing/analysis.h"
#include "pkg/task/signal.h"

namespace tessavox::device {

constexpr double kToneHz = 1000;
constexpr double kToneAmplitude = 0.5;

class TonePlayer {
 public:
  // Plays kToneHz at kToneAmplitude; Reached() fires once `frames` frames
  // have been handed over. Every byte handed over is kept.
  TonePlayer(SampleFormat format, uint32_t channels, uint32_t rate, uint64_t frames)
      : format_(format),
        channels_(channels),
        rate_(rate),
        target_(frames),
        source_(kToneHz, kToneAmplitude, format, channels, rate) {}

  base::Status Open(Context& ctx, std::optional<DeviceId> id) {
    auto device = ctx.OpenPlayback(
        DeviceConfig{format_,
                     channels_,
                     rate_,
                     20,
                     std::move(id),
                     [this](std::span<std::byte> out, uint32_t n, std::chrono::nanoseconds) {
                       source_.Fill(out, n);
                       std::lock_guard lock(mu_);
                       bytes_.insert(bytes_.end(), out.begin(), out.end());
                       if (source_.framesDone() >= target_) reached_.Fire();
                     },
                     {}});
    if (!device) return base::Fail(device.error());
    device_ = std::move(*device);
    return {};
  }

  Device& device() { return *device_; }
  const task::Signal& Reached() const { return reached_; }
  void Close() { device_.reset(); }

  // Whatever was handed to the device so far.
  std::vector<std::byte> Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::size_t FrameBytes() const { return channels_ * BytesPerSample(format_); }

 private:
  const SampleFormat format_;
  const uint32_t channels_, rate_;
  const uint64_t target_;
  testbeds::ToneSource source_;  // the callback's
  task::Signal reached_;
  mutable std::mutex mu_;
  std::vector<std::byte> bytes_;  // guarded by mu_
  std::unique_ptr<Device> device_;
};

inline std::string FormatTestName(const testing::TestParamInfo<SampleFormat>& info) {
  return SampleFormatName(info.param);
}

}  // namespace tessavox::device
