#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/audio/device/device.h"
#include "pkg/audio/output/output.h"
#include "pkg/audio/output/volume.h"
#include "pkg/base/error.h"
#include "pkg/task/signal.h"

namespace tessavox::output {

// A fixed ring of samples between Write (producers) and the device's data
// callback (the consumer). Never resized.
class RingBuffer {
 public:
  explicit RingBuffer(int32_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Stores what fits and returns how many; never overwrites unread samples.
  // When it stores nothing and `room` is given, *room becomes a signal that
  // fires at the next Read that takes samples, or at Retire.
  int32_t Write(std::span<const int32_t> samples, std::optional<task::Signal>* room = nullptr);
  // Fills `out`, zeros after what the ring held; returns the real samples.
  int32_t Read(std::span<int32_t> out);
  // Wakes the writers waiting for room: the ring is being replaced.
  void Retire();

  int32_t Size() const { return size_; }
  int32_t Count() const;

 private:
  std::vector<int32_t> buffer_;
  int32_t readPos_ = 0;
  int32_t writePos_ = 0;
  const int32_t size_;
  int32_t count_ = 0;
  std::optional<task::Signal> room_;  // handed to writers that found no room
  mutable std::mutex mu_;
};

std::shared_ptr<RingBuffer> NewRingBuffer(int32_t capacity);

// 80 ms of samples: sample_rate * channels * 80 / 1000, truncated; nullopt
// when negative or beyond 32 bits.
std::optional<int32_t> ringCapacity(int32_t sample_rate, int32_t channels);

// Makes the device-layer context the sink works through.
using ContextFactory = std::function<base::Result<std::unique_ptr<device::Context>>()>;

// The default sink: a playback device fed through an 80 ms ring buffer. Its
// device layer is pkg/audio/device, which stands in for miniaudio.
class Miniaudio final : public Output {
 public:
  // `new_context` is test support: it replaces device::Context::New().
  explicit Miniaudio(std::string device_name, ContextFactory new_context = nullptr);
  ~Miniaudio() override;
  Miniaudio(const Miniaudio&) = delete;
  Miniaudio& operator=(const Miniaudio&) = delete;

  base::Status Close() override;
  base::Status Open(int32_t sample_rate, int32_t channels, int32_t bit_depth) override;
  void SetMuted(bool muted) override;
  void SetVolume(int32_t volume) override;
  base::Status Write(std::span<const int32_t> samples) override;

 private:
  base::Status openLocked(int32_t sample_rate, int32_t channels, int32_t bit_depth);
  void closeDevice();

  const std::string deviceName_;
  const ContextFactory newContext_;

  std::mutex mu_;                                // serialises Open and Close; nothing else takes it
  std::unique_ptr<device::Context> libraryCtx_;  // guarded by mu_
  std::unique_ptr<device::Device> device_;       // guarded by mu_
  int32_t sampleRate_ = 0;                       // guarded by mu_
  int32_t bitDepth_ = 0;                         // guarded by mu_

  std::atomic<int32_t> channels_{0};
  std::atomic<int32_t> volume_{100};
  std::atomic<bool> muted_{false};
  std::atomic<bool> ready_{false};
  std::atomic<std::shared_ptr<RingBuffer>> ringBuffer_;

  Meter meter_;
};

std::unique_ptr<Output> NewMiniaudio(std::string device_name);

// Appends the bytes of one callback to the file named by
// TESSAVOX_DEBUG_DUMP_PCM, when set. One file per process.
void debugDumpPCM(std::span<const std::byte> bytes);

}  // namespace tessavox::output
