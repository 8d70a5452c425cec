#pragma once

#include <atomic>
#include <chrono>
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

namespace tessavox::output {

// A fixed ring of samples between Write (the one producer) and the device's
// data callback (the one consumer), over atomics: neither side ever takes a
// lock, and the consumer makes a system call only to wake a producer that
// waits for room. Never resized.
class RingBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RingBuffer(int32_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Producer: stores what fits and returns how many; never overwrites unread
  // samples.
  int32_t Write(std::span<const int32_t> samples);
  // Consumer: fills `out`, zeros after what the ring held; returns the real
  // samples.
  int32_t Read(std::span<int32_t> out);

  // Producer: a mark that changes with every Read that takes samples and at
  // Retire. Take it before the Write that found no room.
  uint32_t RoomMark() const { return mark_.load(std::memory_order_seq_cst); }
  // Producer: waits until the mark is no longer `mark`, or until `deadline`.
  void WaitForRoom(uint32_t mark, Clock::time_point deadline);
  // Wakes the producer for good: the ring is being replaced.
  void Retire();

  int32_t Size() const { return size_; }
  int32_t Count() const;

 private:
  const std::unique_ptr<int32_t[]> buffer_;
  const int32_t size_;
  // Samples written and read since the start; their difference is the count.
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
  alignas(64) std::atomic<uint32_t> mark_{0};  // a futex word
  std::atomic<uint32_t> waiting_{0};           // a producer sleeps on mark_
  std::atomic<bool> retired_{false};
};

std::shared_ptr<RingBuffer> NewRingBuffer(int32_t capacity);

// 80 ms of samples: sample_rate * channels * 80 / 1000, truncated; nullopt
// when negative or beyond 32 bits.
std::optional<int32_t> ringCapacity(int32_t sample_rate, int32_t channels);

// The formats that Open accepts: what real devices play, and a bound on what
// a stream start from the network can make the sink allocate.
inline constexpr int32_t kMinSampleRate = 1;
inline constexpr int32_t kMaxSampleRate = 768000;
inline constexpr int32_t kMinChannels = 1;
inline constexpr int32_t kMaxChannels = 32;
bool validOutputFormat(int32_t sample_rate, int32_t channels);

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
  struct Stream;

  base::Status openLocked(int32_t sample_rate, int32_t channels, int32_t bit_depth);
  base::Status write(std::span<const int32_t> samples);
  // Makes, starts and keeps a new device of the recorded format; a new ring.
  base::Status startDevice(const char*& backendTag, std::string& label);
  void closeDevice();
  // A Write that found the device dead: at most once a second, and only when
  // Open and Close are not under way, replaces it.
  void reopenDeadDevice();

  const std::string deviceName_;
  const ContextFactory newContext_;

  std::mutex mu_;  // serialises Open and Close; nothing else waits for it
  std::unique_ptr<device::Context> libraryCtx_;       // guarded by mu_
  std::unique_ptr<device::Device> device_;            // guarded by mu_
  int32_t sampleRate_ = 0;                            // guarded by mu_
  int32_t bitDepth_ = 0;                              // guarded by mu_
  std::chrono::steady_clock::time_point nextReopen_;  // guarded by mu_
  std::string lostCause_;                             // guarded by mu_

  std::atomic<int32_t> channels_{0};
  // Volume (low bits) and the muted flag in one word, so that each Write
  // scales by one consistent pair.
  std::atomic<uint32_t> gain_{100};
  std::atomic<bool> ready_{false};
  std::atomic<bool> opening_{false};  // an Open is under way; notified when it ends
  // The device died and its replacement has not opened yet.
  std::atomic<bool> lost_{false};
  std::atomic<std::shared_ptr<Stream>> stream_;

  // One Write at a time feeds the ring: it has a single producer.
  std::mutex writeMu_;
  std::vector<int32_t> scaled_;  // guarded by writeMu_; grows, never shrinks

  Meter meter_;
};

std::unique_ptr<Output> NewMiniaudio(std::string device_name);

// TESSAVOX_DEBUG_DUMP_PCM, read at Open; empty when unset.
std::string debugDumpPath();
// Appends the bytes of one callback to the file at `path` (debugDumpPath(),
// when not empty). One file per process.
void debugDumpPCM(const std::string& path, std::span<const std::byte> bytes);

}  // namespace tessavox::output
