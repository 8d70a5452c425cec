#pragma once

// When each sample in the sink's ring is due, and the data callback's half of
// playing it then. The producer marks where each buffer starts in the ring and
// when it is due; the callback, told when the frames it hands over leave the
// sound server, aligns a start by padding or skipping before the first
// audible frame, and measures how far the frames leave from their times. That
// error steers the rate at which the writer converts the samples (Ratio):
// drift is followed by resampling, never by repeating or skipping frames, and
// a step short of kResyncLimit is caught up by resampling faster for a while. An
// error beyond kResyncLimit is corrected at once, faded out and in, and what
// is too late is dropped so that a stall leaves no backlog behind.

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
  std::int64_t dropped = 0;       // frames skipped at starts and realignments
  std::int64_t resyncs = 0;       // errors beyond kResyncLimit corrected at once
  std::int64_t lateBuffers = 0;   // buffers whose start was dropped as too late
  std::int64_t lastResyncNs = 0;  // the error that the last resync corrected; > 0: late
};

class PlayoutTimeline {
 public:
  static constexpr std::int64_t kUntimed = std::numeric_limits<std::int64_t>::min();
  static constexpr std::chrono::nanoseconds kResyncLimit = std::chrono::milliseconds(20);
  static constexpr std::chrono::nanoseconds kLateLimit = std::chrono::milliseconds(50);
  // The error is measured against a sound server's latency estimate, which
  // jitters by a millisecond or so: it is smoothed before it steers.
  static constexpr std::chrono::nanoseconds kSmoothing = std::chrono::seconds(1);
  // A smoothed error within this is the estimate's noise: with no drift the
  // ratio stays exactly one and the samples pass untouched.
  static constexpr std::chrono::nanoseconds kDeadBand = std::chrono::microseconds(400);
  // The follower's natural period: critically damped, it settles a step of
  // drift in some 15 s with a fraction of a millisecond of error on the way.
  static constexpr double kFollowOmega = 0.25;  // rad/s
  static constexpr double kMaxRate = 2000e-6;
  // A step (a sound server that stalled) would take the drift loop seconds
  // to close: a smoothed error beyond kCatchUpLimit for kCatchUpConfirm of
  // wall time (three callbacks) is caught up at up to kCatchUpRate, faster
  // than drift
  // but still without a cut. 2 % closes 15 ms within a second; the pitch
  // moves by at most 34 cents for a fraction of a second, which a listener
  // takes for a slight waver, not for a fault as a cut or a gap would be.
  static constexpr std::chrono::nanoseconds kCatchUpLimit = std::chrono::milliseconds(2);
  // Wall time, not frames: a burst of callbacks after a stall confirms
  // nothing.
  static constexpr std::chrono::nanoseconds kCatchUpConfirm = std::chrono::milliseconds(40);
  static constexpr int kCatchUpCallbacks = 3;
  static constexpr double kCatchUpRate = 0.025;
  // The error is followed this closely while catching up; near the end the
  // rate falls with what is left, slower than it could glide.
  static constexpr std::chrono::nanoseconds kCatchUpSmoothing = std::chrono::milliseconds(30);
  static constexpr double kCatchUpGain = 8;  // 1/s
  // Within this the drift loop takes over again.
  static constexpr std::chrono::nanoseconds kCatchUpDone = std::chrono::microseconds(300);
  // The ratio moves by at most this per second, so that a buffer's ratio
  // differs from the one before by 0.4 % at most (at 20 ms): its pitch
  // glides instead of jumping.
  static constexpr double kMaxRateChange = 0.2;
  // A hard correction fades out before and in after, instead of cutting.
  static constexpr std::chrono::nanoseconds kFade = std::chrono::milliseconds(3);
  // The frames handed over leave one after the other: a report of when the
  // next ones leave that departs from that by more than kJumpLimit, while
  // the ones before are still queued, is a sound server's timing report
  // stamped late under load as often as a real move. The callback takes
  // the reports less the jump until they come back (it was false) or have
  // said the same for kJumpConfirm (it was real); false ones last up to
  // 1.5 s, and under load one may follow another that says something else.
  // Reports that never agree are believed after kJumpGiveUp all the same.
  // Above the jitter of two reports (a millisecond each).
  static constexpr std::chrono::nanoseconds kJumpLimit = std::chrono::milliseconds(2);
  static constexpr std::chrono::nanoseconds kJumpConfirm = std::chrono::seconds(2);
  static constexpr std::chrono::nanoseconds kJumpGiveUp = std::chrono::seconds(10);
  // A sound server that tells its delay only now and then (every 1.5 s)
  // has the sink run on from its last report, which stands until the next:
  // a false one is no jitter that the smoothing evens out, and the slow loop
  // would follow half of a millisecond's. A departure after the reports
  // have stood still for kStoodStill (within kReportNoise) is such a
  // report once the next callback shows that it stands (else it was a
  // glitch), and one beyond kStillJumpLimit is a jump: below the false ones
  // (half a millisecond to a few), above the noise of good ones (a tenth)
  // and a sound card's drift within 300 ppm between two reports. What the
  // good ones depart by is that drift, which the next one is expected to
  // show too (over at most kReportsApart).
  static constexpr std::chrono::nanoseconds kReportNoise = std::chrono::microseconds(50);
  static constexpr std::chrono::nanoseconds kStoodStill = std::chrono::milliseconds(200);
  static constexpr std::chrono::nanoseconds kStillJumpLimit = std::chrono::microseconds(500);
  static constexpr std::chrono::nanoseconds kReportsApart = std::chrono::seconds(2);
  static constexpr double kReportDriftGain = 0.05;

  PlayoutTimeline(std::int32_t sampleRate, std::int32_t channels);
  PlayoutTimeline(const PlayoutTimeline&) = delete;
  PlayoutTimeline& operator=(const PlayoutTimeline&) = delete;

  // Producer: the samples going into the ring from position `start` on are
  // due at `dueNs` on the local clock (nanoseconds since the epoch), or
  // kUntimed. A mark that finds no room is left out: its samples then count
  // as the continuation of the previous mark.
  // `nsPerFrame` is how far each frame moves the play time on (the writer's
  // ratio); 0 for the nominal rate.
  void Mark(std::uint64_t start, std::int64_t dueNs, double nsPerFrame = 0);

  // Consumer: fills `out` (whole frames) from `ring`. `leaveNs` is the local
  // instant at which the first frame of `out` leaves the sound server;
  // nullopt plays the ring as it comes. `nowNs`: the local instant of the
  // callback, the same for each part of one. No lock, no allocation.
  void Fill(RingBuffer& ring, std::span<std::int32_t> out, std::optional<std::int64_t> leaveNs,
            std::int64_t nowNs);
  // Consumer: silence, while the sound server cannot tell when it plays (as
  // it starts, after an underrun). The ring waits; the next timed Fill
  // aligns anew.
  void Hold(std::span<std::int32_t> out);

  // The rate the writer is to convert at: output frames per input frame.
  // Exactly 1 until a drift has been measured. From any thread.
  double Ratio() const { return ratio_.load(std::memory_order_relaxed); }

  // Totals since the timeline was made; from any thread.
  PlayoutCorrections Corrections() const;

 private:
  struct Marker {
    std::uint64_t start = 0;
    std::int64_t due = kUntimed;
    double nsPerFrame = 0;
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
  // Pads or skips so that the frame at out[pos] leaves at its time; false
  // while it is still early for all of `out` or the ring ran dry.
  bool realign(RingBuffer& ring, std::span<std::int32_t> out, std::int64_t leave, std::int64_t err,
               std::size_t& pos);
  // Plays up to kFade of the ring into out, ramping down; returns the
  // samples placed.
  std::size_t fadeOut(RingBuffer& ring, std::span<std::int32_t> out);
  void fadeIn(std::span<std::int32_t> samples);
  // `queued`: the frames in the ring, converted at the ratios asked for
  // before.
  void follow(std::int64_t err, std::size_t frames, std::int64_t queued, std::int64_t now);
  // How far `leave` departs from the frames handed over before by a jump
  // not yet confirmed; 0 when it is believed.
  std::int64_t unconfirmed(std::int64_t leave, std::int64_t now);
  void lostAlignment();

  const std::int32_t rate_;
  const std::int32_t channels_;

  // Producer and consumer: a single-producer, single-consumer queue of marks.
  std::array<Marker, kMarkers> markers_{};
  alignas(64) std::atomic<std::uint64_t> marksWritten_{0};
  alignas(64) std::atomic<std::uint64_t> marksRead_{0};

  // Consumer only.
  Marker current_{};
  bool aligned_ = false;
  bool started_ = false;  // aligned once: later realignments fade in
  const std::int64_t fadeFrames_;
  std::int64_t fadeInDone_ = 0;  // of fadeFrames_; all done when equal
  bool engaged_ = false;         // a drift has been seen
  double smoothedNs_ = 0;
  double integral_ = 0;                  // the drift estimate, as a rate
  double fastNs_ = 0;                    // the error smoothed over kCatchUpSmoothing
  std::int64_t beyondSince_ = kUntimed;  // of the fast error beyond kCatchUpLimit
  bool continued_ = false;               // continuedLeave_ holds
  std::int64_t continuedLeave_ = 0;      // when the frame after those handed over leaves
  std::int64_t jumpNs_ = 0;              // the reports' unconfirmed departure from it
  std::int64_t jumpSince_ = kUntimed;    // of that departure
  std::int64_t jumpAgreedSince_ = 0;     // since the reports have said the same
  std::int64_t movedAt_ = 0;             // the reports' last departure beyond kReportNoise
  double reportDrift_ = 0;  // how much later than nominal the frames leave, by such reports
  // A report after a still stretch, until the next callback tells whether
  // it stands.
  struct Waiting {
    std::int64_t fromBefore = 0;
    std::int64_t still = 0;    // the stretch before it
    std::int64_t movedAt = 0;  // where that stretch began
    std::int64_t at = 0;       // the callback that brought it
  };
  std::optional<Waiting> waiting_;
  bool catchingUp_ = false;
  int settled_ = 0;  // callbacks in a row within kCatchUpDone, catching up

  std::atomic<double> ratio_{1.0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> resyncs_{0};
  std::atomic<std::int64_t> lateBuffers_{0};
  std::atomic<std::int64_t> lastResyncNs_{0};
};

}  // namespace tessavox::output
