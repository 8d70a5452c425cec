#pragma once

// When each sample in the sink's ring is due, and the data callback's half of
// playing it then. The producer marks where each buffer starts in the ring and
// when it is due; the callback, told when the frames it hands over leave the
// sound server, aligns a start by padding or skipping, follows the rate of the
// server's clock (and the sound card's) one frame at a time, and drops what is
// too late so that a stall leaves no backlog behind.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "pkg/audio/output/ring_buffer.h"

namespace tessavox::output {

struct PlayoutCorrections {
  std::int64_t inserted = 0;      // frames played twice
  std::int64_t dropped = 0;       // frames skipped, for any reason
  std::int64_t resyncs = 0;       // errors beyond kResyncLimit corrected at once
  std::int64_t lateBuffers = 0;   // buffers whose start was dropped as too late
  std::int64_t lastResyncNs = 0;  // the error that the last resync corrected; > 0: late
};

class PlayoutTimeline {
 public:
  static constexpr std::int64_t kUntimed = std::numeric_limits<std::int64_t>::min();
  static constexpr std::chrono::nanoseconds kResyncLimit = std::chrono::milliseconds(20);
  static constexpr std::chrono::nanoseconds kLateLimit = std::chrono::milliseconds(50);
  static constexpr std::chrono::nanoseconds kCorrectionSpacing = std::chrono::milliseconds(10);
  // The error is measured against a sound server's latency estimate, which
  // jitters by a millisecond or so: it is smoothed before it steers.
  static constexpr std::chrono::nanoseconds kSmoothing = std::chrono::milliseconds(500);
  // Four times the smoothing: critically damped, and 100 ppm of drift
  // costs 0.2 ms of standing error.
  static constexpr std::chrono::nanoseconds kFollowTime = std::chrono::seconds(2);
  static constexpr double kMaxRate = 2000e-6;

  PlayoutTimeline(std::int32_t sampleRate, std::int32_t channels);
  PlayoutTimeline(const PlayoutTimeline&) = delete;
  PlayoutTimeline& operator=(const PlayoutTimeline&) = delete;

  // Producer: the samples going into the ring from position `start` on are
  // due at `dueNs` on the local clock (nanoseconds since the epoch), or
  // kUntimed. A mark that finds no room is left out: its samples then count
  // as the continuation of the previous mark.
  void Mark(std::uint64_t start, std::int64_t dueNs);

  // Consumer: fills `out` (whole frames) from `ring`. `leaveNs` is the local
  // instant at which the first frame of `out` leaves the sound server;
  // nullopt plays the ring as it comes. No lock, no allocation.
  void Fill(RingBuffer& ring, std::span<std::int32_t> out, std::optional<std::int64_t> leaveNs);

  // Totals since the timeline was made; from any thread.
  PlayoutCorrections Corrections() const;

 private:
  struct Marker {
    std::uint64_t start = 0;
    std::int64_t due = kUntimed;
  };
  static constexpr std::size_t kMarkers = 64;

  // Makes current the last mark at or before `readPos`; returns how many
  // marks whose start lies at or after `from` it passed.
  std::int64_t advance(std::uint64_t readPos, std::uint64_t from);
  std::int64_t dueAt(std::uint64_t readPos) const;
  std::int64_t framesIn(std::int64_t ns) const;
  // Frames from `readPos` to the next mark not yet current; the largest
  // count when there is none.
  std::int64_t framesToNextMark(std::uint64_t readPos) const;
  // Skips up to `frames` frames; counts buffers that lose their start when
  // `late`.
  void skip(RingBuffer& ring, std::int64_t frames, bool late);
  // Places the ring's next frames in out[from...]; false on an underrun.
  bool copy(RingBuffer& ring, std::span<std::int32_t> out, std::size_t from);
  void realign(RingBuffer& ring, std::span<std::int32_t> out, std::int64_t leave, std::int64_t err,
               std::size_t& pos);
  void follow(RingBuffer& ring, std::span<std::int32_t> out, std::int64_t leave, std::int64_t err,
              std::size_t& pos);

  const std::int32_t rate_;
  const std::int32_t channels_;

  // Producer and consumer: a single-producer, single-consumer queue of marks.
  std::array<Marker, kMarkers> markers_{};
  alignas(64) std::atomic<std::uint64_t> marksWritten_{0};
  alignas(64) std::atomic<std::uint64_t> marksRead_{0};

  // Consumer only.
  Marker current_{};
  bool aligned_ = false;
  double smoothedNs_ = 0;
  double owedFrames_ = 0;
  std::int64_t lastCorrection_ = 0;

  std::atomic<std::int64_t> inserted_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> resyncs_{0};
  std::atomic<std::int64_t> lateBuffers_{0};
  std::atomic<std::int64_t> lastResyncNs_{0};
};

}  // namespace tessavox::output
