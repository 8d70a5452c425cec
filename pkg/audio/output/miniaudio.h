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
#include "pkg/audio/output/playout_timeline.h"
#include "pkg/audio/output/rate_converter.h"
#include "pkg/audio/output/ring_buffer.h"
#include "pkg/audio/output/volume.h"
#include "pkg/base/error.h"

namespace tessavox::output {

// The formats that Open accepts: what real devices play, and a bound on what
// a stream start from the network can make the sink allocate.
inline constexpr int32_t kMinSampleRate = 1;
inline constexpr int32_t kMaxSampleRate = 768000;
inline constexpr int32_t kMinChannels = 1;
inline constexpr int32_t kMaxChannels = 32;
bool validOutputFormat(int32_t sampleRate, int32_t channels);

// Makes the device-layer context the sink works through.
using ContextFactory = std::function<base::Result<std::unique_ptr<device::Context>>()>;

// The default sink: a playback device fed through an 80 ms ring buffer. Its
// device layer is pkg/audio/device, which stands in for miniaudio.
class Miniaudio final : public Output {
 public:
  // `new_context` is test support: it replaces device::Context::New().
  explicit Miniaudio(std::string deviceName, ContextFactory newContext = nullptr);
  ~Miniaudio() override;
  Miniaudio(const Miniaudio&) = delete;
  Miniaudio& operator=(const Miniaudio&) = delete;

  base::Status Close() override;
  base::Status Open(int32_t sampleRate, int32_t channels, int32_t bitDepth) override;
  void SetMuted(bool muted) override;
  void SetVolume(int32_t volume) override;
  base::Status Write(std::span<const int32_t> samples) override;
  base::Status WriteAt(std::span<const int32_t> samples,
                       std::chrono::system_clock::time_point playAt) override;
  bool TryWriteAt(std::span<const int32_t> samples,
                  std::chrono::system_clock::time_point playAt) override;
  std::chrono::nanoseconds Lead() const override;
  int64_t LateDropped() const override;

 private:
  struct Stream;

  base::Status openLocked(int32_t sampleRate, int32_t channels, int32_t bitDepth);
  // `dueNs`: when the first sample is to be heard, local nanoseconds since
  // the epoch, or PlayoutTimeline::kUntimed.
  base::Status writeDue(std::span<const int32_t> samples, int64_t dueNs);
  // Scales, meters and stores the samples; writeMu_ held, stream not failed.
  base::Status writeLocked(std::span<const int32_t> samples, int64_t dueNs);
  // Logs a hard resync at once and the other corrections at most every 10 s.
  void reportCorrections(Stream& stream);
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
  uint64_t streams_ = 0;                              // guarded by mu_

  std::atomic<int32_t> channels_{0};
  // Volume (low bits) and the muted flag in one word, so that each Write
  // scales by one consistent pair.
  std::atomic<uint32_t> gain_{100};
  std::atomic<bool> ready_{false};
  std::atomic<bool> opening_{false};  // an Open is under way; notified when it ends
  // The device died and its replacement has not opened yet.
  std::atomic<bool> lost_{false};
  // Not std::atomic<std::shared_ptr>: libstdc++ 12 releases its internal
  // lock with relaxed order after a load, so on a weakly ordered CPU a load
  // may pair one stream's pointer with another's count (and TSan reports
  // it). Never taken on the device thread, which holds its stream itself.
  mutable std::mutex streamMu_;
  std::shared_ptr<Stream> stream_;  // guarded by streamMu_
  std::shared_ptr<Stream> currentStream() const;
  std::shared_ptr<Stream> replaceStream(std::shared_ptr<Stream> next);

  // One Write at a time feeds the ring: it has a single producer.
  std::mutex writeMu_;
  std::vector<int32_t> scaled_;  // guarded by writeMu_; grows, never shrinks
  // The corrections reported so far, of one stream; guarded by writeMu_.
  uint64_t reportedStream_ = 0;
  PlayoutCorrections reported_;
  int64_t resyncsAtLastReport_ = 0;
  double reportedPpm_ = 0;
  std::chrono::steady_clock::time_point nextCorrectionReport_;
  // Late buffers of the streams replaced so far.
  std::atomic<int64_t> retiredLate_{0};

  Meter meter_;
};

std::unique_ptr<Output> NewMiniaudio(std::string deviceName);

// TESSAVOX_DEBUG_DUMP_PCM, read at Open; empty when unset.
std::string debugDumpPath();
// Appends what the device callbacks handed over since the last call to the
// file at `path` (debugDumpPath(), when not empty), on the writer's side: the
// device thread only queues the bytes. One file per process.
// `wait`: also when another side drains at the moment (at a device's end).
void debugDumpPCM(const std::string& path, bool wait = false);

}  // namespace tessavox::output
