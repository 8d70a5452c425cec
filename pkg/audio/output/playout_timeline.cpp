#include "pkg/audio/output/playout_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace tessavox::output {

namespace {

constexpr double kNsPerS = 1e9;

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / kNsPerS; }

}  // namespace

PlayoutTimeline::PlayoutTimeline(std::int32_t sampleRate, std::int32_t channels)
    : rate_(std::max(sampleRate, 1)),
      channels_(std::max(channels, 1)),
      fadeFrames_(std::max<std::int64_t>(1, rate_ * kFade.count() / 1'000'000'000)),
      fadeInDone_(fadeFrames_) {}

void PlayoutTimeline::Mark(std::uint64_t start, std::int64_t dueNs, double nsPerFrame) {
  const std::uint64_t w = marksWritten_.load(std::memory_order_relaxed);
  if (w - marksRead_.load(std::memory_order_acquire) >= kMarkers) return;
  markers_[w % kMarkers] = Marker{start, dueNs, nsPerFrame > 0 ? nsPerFrame : kNsPerS / rate_};
  marksWritten_.store(w + 1, std::memory_order_release);
}

PlayoutCorrections PlayoutTimeline::Corrections() const {
  return {.dropped = dropped_.load(std::memory_order_relaxed),
          .resyncs = resyncs_.load(std::memory_order_relaxed),
          .lateBuffers = lateBuffers_.load(std::memory_order_relaxed),
          .lastResyncNs = lastResyncNs_.load(std::memory_order_relaxed)};
}

std::int64_t PlayoutTimeline::advance(std::uint64_t readPos, std::uint64_t from) {
  std::int64_t passed = 0;
  std::uint64_t r = marksRead_.load(std::memory_order_relaxed);
  const std::uint64_t w = marksWritten_.load(std::memory_order_acquire);
  for (; r < w; ++r) {
    const Marker next = markers_[r % kMarkers];
    if (next.start > readPos) break;
    if (next.start >= from && next.start < readPos) ++passed;
    current_ = next;
  }
  marksRead_.store(r, std::memory_order_release);
  return passed;
}

std::int64_t PlayoutTimeline::dueAt(std::uint64_t readPos) const {
  const std::uint64_t frames = (readPos - current_.start) / static_cast<std::uint64_t>(channels_);
  return current_.due + std::llround(static_cast<double>(frames) * current_.nsPerFrame);
}

std::int64_t PlayoutTimeline::framesToNextMark(std::uint64_t readPos) const {
  const std::uint64_t r = marksRead_.load(std::memory_order_relaxed);
  if (r == marksWritten_.load(std::memory_order_acquire)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>((markers_[r % kMarkers].start - readPos) /
                                   static_cast<std::uint64_t>(channels_));
}

std::int64_t PlayoutTimeline::framesIn(std::int64_t ns) const {
  return std::llround(static_cast<double>(ns) * rate_ / kNsPerS);
}

void PlayoutTimeline::skip(RingBuffer& ring, std::int64_t frames, bool late) {
  const std::uint64_t before = ring.ReadCount();
  const std::int64_t samples = std::min<std::int64_t>(frames * channels_, ring.Count());
  const std::int32_t skipped = ring.Skip(static_cast<std::int32_t>(samples));
  if (skipped <= 0) return;
  dropped_.fetch_add(skipped / channels_, std::memory_order_relaxed);
  const bool atStart = current_.start == before;
  const std::int64_t passed = advance(ring.ReadCount(), before);
  if (late) {
    lateBuffers_.fetch_add(passed + (atStart ? 1 : 0), std::memory_order_relaxed);
  }
}

bool PlayoutTimeline::copy(RingBuffer& ring, std::span<std::int32_t> out, std::size_t from) {
  const std::span<std::int32_t> rest = out.subspan(from);
  return static_cast<std::size_t>(ring.Read(rest)) == rest.size();
}

void PlayoutTimeline::lostAlignment() {
  aligned_ = false;
  continued_ = false;
  if (started_) fadeInDone_ = 0;
}

void PlayoutTimeline::Hold(std::span<std::int32_t> out) {
  std::fill(out.begin(), out.end(), 0);
  if (aligned_) lostAlignment();
}

void PlayoutTimeline::fadeIn(std::span<std::int32_t> samples) {
  const auto ch = static_cast<std::size_t>(channels_);
  for (std::size_t f = 0; f * ch < samples.size() && fadeInDone_ < fadeFrames_; ++f) {
    const double gain = static_cast<double>(fadeInDone_) / static_cast<double>(fadeFrames_);
    for (std::size_t c = 0; c < ch; ++c) {
      std::int32_t& s = samples[f * ch + c];
      s = static_cast<std::int32_t>(std::lround(s * gain));
    }
    ++fadeInDone_;
  }
}

std::size_t PlayoutTimeline::fadeOut(RingBuffer& ring, std::span<std::int32_t> out) {
  const auto ch = static_cast<std::size_t>(channels_);
  const std::size_t frames = std::min({static_cast<std::size_t>(fadeFrames_), out.size() / ch,
                                       static_cast<std::size_t>(ring.Count() / channels_)});
  const std::span<std::int32_t> part = out.first(frames * ch);
  ring.Read(part);
  // Picks up where a fade-in under way stands, so the level never jumps.
  const double from = static_cast<double>(fadeInDone_) / static_cast<double>(fadeFrames_);
  for (std::size_t f = 0; f < frames; ++f) {
    const double gain = from * static_cast<double>(frames - f) / static_cast<double>(frames + 1);
    for (std::size_t c = 0; c < ch; ++c) {
      std::int32_t& s = part[f * ch + c];
      s = static_cast<std::int32_t>(std::lround(s * gain));
    }
  }
  return part.size();
}

std::int64_t PlayoutTimeline::unconfirmed(std::int64_t leave, std::int64_t now) {
  // Once all that was handed over has left, the server ran dry: what it
  // reports then stands on its own.
  if (!continued_ || continuedLeave_ <= now) {
    jumpNs_ = 0;
    jumpSince_ = kUntimed;
    movedAt_ = now;
    waiting_.reset();
    return 0;
  }
  const std::int64_t fromBefore = leave - continuedLeave_;
  const bool moved = std::llabs(fromBefore - jumpNs_) > kReportNoise.count();
  std::int64_t still = now - movedAt_;
  bool fresh = false;
  if (waiting_ && waiting_->at == now) return fromBefore;  // the same callback, later frames
  if (waiting_) {
    const Waiting w = *std::exchange(waiting_, std::nullopt);
    if (std::llabs(fromBefore - w.fromBefore) <= kReportNoise.count()) {
      fresh = true;
      still = w.still;
    } else if (!moved) {
      // Taken back: a glitch, within a still stretch that goes on.
      movedAt_ = w.movedAt;
      still = now - movedAt_;
    }
  } else if (moved && still >= kStoodStill.count()) {
    // A report after a still stretch is judged at the next callback, which
    // takes a glitch back (a device thread that read the delay late);
    // meanwhile the frames leave after those before.
    waiting_ = Waiting{.fromBefore = fromBefore, .still = still, .movedAt = movedAt_, .at = now};
    movedAt_ = now;
    return fromBefore;
  }
  if (moved && !fresh) movedAt_ = now;
  // Since the report before, the frames have left at the sound card's rate,
  // not at the nominal one that the sink ran on at.
  const std::int64_t drifted =
      fresh
          ? std::llround(reportDrift_ * static_cast<double>(std::min(still, kReportsApart.count())))
          : 0;
  const std::int64_t departs = fromBefore - drifted - jumpNs_;
  const std::int64_t limit = fresh ? kStillJumpLimit.count() : kJumpLimit.count();
  const std::int64_t back = std::llabs(fromBefore - drifted);
  if (jumpNs_ != 0 &&
      (back <= kStillJumpLimit.count() || (std::llabs(departs) > limit && back <= limit))) {
    // Back where they continue the frames before: the jump was false.
    jumpNs_ = 0;
  } else if (std::llabs(departs) <= limit) {
    if (fresh) {
      reportDrift_ = std::clamp(reportDrift_ + kReportDriftGain * static_cast<double>(departs) /
                                                   static_cast<double>(still),
                                -kMaxRate, kMaxRate);
    }
  } else {
    // A report that says something else again confirms nothing.
    jumpNs_ += departs;
    jumpAgreedSince_ = now;
    if (jumpSince_ == kUntimed) jumpSince_ = now;
  }
  if (jumpNs_ != 0 &&
      (now - jumpAgreedSince_ >= kJumpConfirm.count() || now - jumpSince_ >= kJumpGiveUp.count())) {
    jumpNs_ = 0;
  }
  if (jumpNs_ == 0) jumpSince_ = kUntimed;
  return jumpNs_;
}

void PlayoutTimeline::Fill(RingBuffer& ring, std::span<std::int32_t> out,
                           std::optional<std::int64_t> leaveNs, std::int64_t nowNs) {
  std::uint64_t readPos = ring.ReadCount();
  advance(readPos, readPos);
  if (!leaveNs || current_.due == kUntimed) {
    continued_ = false;
    if (!copy(ring, out, 0)) aligned_ = false;
    return;
  }
  if (ring.Count() < channels_) {
    Hold(out);
    return;
  }
  std::int64_t leave = *leaveNs;
  // Until a jump is confirmed the frames leave after those before, as the
  // reports go on from there: a catch-up under way ends as if it had not
  // come, and the sound card's drift still shows.
  leave -= unconfirmed(leave, nowNs);
  const std::size_t frames = out.size() / static_cast<std::size_t>(channels_);
  const std::int64_t next = leave + std::llround(static_cast<double>(frames) * kNsPerS / rate_);
  std::int64_t err = leave - dueAt(readPos);
  std::size_t pos = 0;
  if (aligned_ && std::llabs(err) > kResyncLimit.count()) {
    resyncs_.fetch_add(1, std::memory_order_relaxed);
    lastResyncNs_.store(err, std::memory_order_relaxed);
    // A jump cuts into sound: faded out and in. Silence before a buffer due
    // later than the one before ended is a gap, not a cut.
    const bool gap = err < 0 && current_.start == readPos;
    if (!gap) pos = fadeOut(ring, out);
    aligned_ = false;
    fadeInDone_ = gap ? fadeFrames_ : 0;
    leave += std::llround(static_cast<double>(pos / static_cast<std::size_t>(channels_)) * kNsPerS /
                          rate_);
    readPos = ring.ReadCount();
    advance(readPos, readPos);
    err = leave - dueAt(readPos);
  }
  if (aligned_) {
    follow(err, frames, ring.Count() / channels_, nowNs);
  } else if (!realign(ring, out, leave, err, pos)) {
    continued_ = false;
    return;
  }
  const std::size_t from = pos;
  const bool whole = copy(ring, out, pos);
  fadeIn(out.subspan(from));
  continued_ = true;
  continuedLeave_ = next;
  if (!whole) lostAlignment();
}

bool PlayoutTimeline::realign(RingBuffer& ring, std::span<std::int32_t> out, std::int64_t leave,
                              std::int64_t err, std::size_t& pos) {
  // Late: skip to the frame due now, judging each buffer by its own mark.
  while (err > 0) {
    const std::int64_t frames = std::min(framesIn(err), framesToNextMark(ring.ReadCount()));
    if (frames <= 0) break;
    skip(ring, frames, err > kLateLimit.count());
    if (ring.Count() < channels_) {
      // All of it was stale; what comes next is judged anew.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(pos), out.end(), 0);
      return false;
    }
    err = leave - dueAt(ring.ReadCount());
  }
  if (err < 0) {
    const auto frames = static_cast<std::int64_t>(out.size() - pos) / channels_;
    const std::int64_t pad = std::min(framesIn(-err), frames);
    const std::size_t end = pos + static_cast<std::size_t>(pad * channels_);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(pos),
              out.begin() + static_cast<std::ptrdiff_t>(end), 0);
    pos = end;
    // Still early: silence until its time comes.
    if (pad == frames) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(pos), out.end(), 0);
      return false;
    }
  }
  aligned_ = true;
  started_ = true;
  smoothedNs_ = 0;
  fastNs_ = 0;
  beyondSince_ = kUntimed;
  settled_ = 0;
  catchingUp_ = false;
  return true;
}

void PlayoutTimeline::follow(std::int64_t err, std::size_t frames, std::int64_t queued,
                             std::int64_t now) {
  const double dt = static_cast<double>(frames) / rate_;
  const double alpha = std::min(1.0, dt / seconds(kSmoothing));
  smoothedNs_ += (static_cast<double>(err) - smoothedNs_) * alpha;
  fastNs_ += (static_cast<double>(err) - fastNs_) * std::min(1.0, dt / seconds(kCatchUpSmoothing));
  if (std::abs(fastNs_) <= static_cast<double>(kCatchUpLimit.count())) {
    beyondSince_ = kUntimed;
  } else if (beyondSince_ == kUntimed) {
    beyondSince_ = now;
  }
  if (!catchingUp_ && beyondSince_ != kUntimed && now - beyondSince_ >= kCatchUpConfirm.count()) {
    catchingUp_ = true;
    settled_ = 0;
    engaged_ = true;
  }
  const double applied = 1.0 - ratio_.load(std::memory_order_relaxed);
  double u = 0;
  if (catchingUp_) {
    settled_ = std::abs(fastNs_) < static_cast<double>(kCatchUpDone.count()) ? settled_ + 1 : 0;
    // The frames in the ring, and the smoothing, still carry the correction
    // asked for before: judged by what is left once it has played, and
    // slowed down in time, it ends without overshoot.
    const double aheadS = static_cast<double>(queued) / rate_ + seconds(kCatchUpSmoothing);
    const double left = fastNs_ / kNsPerS - (applied - integral_) * aheadS;
    const double catchUp = std::copysign(std::min({kCatchUpRate, kCatchUpGain * std::abs(left),
                                                   std::sqrt(2 * kMaxRateChange * std::abs(left))}),
                                         left);
    // The drift estimate holds meanwhile: the step is not drift.
    u = integral_ + catchUp;
    // The slow loop starts again from the error as it is, not as it was.
    smoothedNs_ = fastNs_;
    if (settled_ >= kCatchUpCallbacks) catchingUp_ = false;
  } else {
    if (!engaged_) {
      if (std::abs(smoothedNs_) < static_cast<double>(kDeadBand.count())) return;
      engaged_ = true;
    }
    // A second-order loop over the smoothed error: the proportional part
    // closes the error, the integral holds the drift once it is closed.
    const double x = smoothedNs_ / kNsPerS;  // > 0: late, to be played faster
    const double kp = 2 * kFollowOmega;
    const double ki = kFollowOmega * kFollowOmega;
    u = kp * x + integral_;
    if (std::abs(u) < kMaxRate) {
      integral_ += ki * x * dt;
    }
    u = std::clamp(u, -kMaxRate, kMaxRate);
  }
  const double step = kMaxRateChange * dt;
  u = std::clamp(u, applied - step, applied + step);
  ratio_.store(1.0 - u, std::memory_order_relaxed);
}

}  // namespace tessavox::output
