#include "pkg/audio/output/playout_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tessavox::output {

namespace {

constexpr double kNsPerS = 1e9;

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / kNsPerS; }

}  // namespace

PlayoutTimeline::PlayoutTimeline(std::int32_t sampleRate, std::int32_t channels)
    : rate_(std::max(sampleRate, 1)), channels_(std::max(channels, 1)) {}

void PlayoutTimeline::Mark(std::uint64_t start, std::int64_t dueNs) {
  const std::uint64_t w = marksWritten_.load(std::memory_order_relaxed);
  if (w - marksRead_.load(std::memory_order_acquire) >= kMarkers) return;
  markers_[w % kMarkers] = Marker{start, dueNs};
  marksWritten_.store(w + 1, std::memory_order_release);
}

PlayoutCorrections PlayoutTimeline::Corrections() const {
  return {.inserted = inserted_.load(std::memory_order_relaxed),
          .dropped = dropped_.load(std::memory_order_relaxed),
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
  return current_.due + std::llround(static_cast<double>(frames) * kNsPerS / rate_);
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

void PlayoutTimeline::Fill(RingBuffer& ring, std::span<std::int32_t> out,
                           std::optional<std::int64_t> leaveNs) {
  const std::uint64_t readPos = ring.ReadCount();
  advance(readPos, readPos);
  if (!leaveNs || current_.due == kUntimed) {
    if (!copy(ring, out, 0)) aligned_ = false;
    return;
  }
  if (ring.Count() < channels_) {
    std::fill(out.begin(), out.end(), 0);
    aligned_ = false;
    return;
  }
  const std::int64_t err = *leaveNs - dueAt(readPos);
  if (aligned_ && std::llabs(err) > kResyncLimit.count()) {
    resyncs_.fetch_add(1, std::memory_order_relaxed);
    lastResyncNs_.store(err, std::memory_order_relaxed);
    aligned_ = false;
  }
  std::size_t pos = 0;
  if (aligned_) {
    follow(ring, out, *leaveNs, err, pos);
  } else {
    realign(ring, out, *leaveNs, err, pos);
    if (!aligned_) return;
  }
  if (!copy(ring, out, pos)) aligned_ = false;
}

void PlayoutTimeline::realign(RingBuffer& ring, std::span<std::int32_t> out, std::int64_t leave,
                              std::int64_t err, std::size_t& pos) {
  // Late: skip to the frame due now, judging each buffer by its own mark.
  while (err > 0) {
    const std::int64_t frames = std::min(framesIn(err), framesToNextMark(ring.ReadCount()));
    if (frames <= 0) break;
    skip(ring, frames, err > kLateLimit.count());
    if (ring.Count() < channels_) {
      // All of it was stale; what comes next is judged anew.
      std::fill(out.begin(), out.end(), 0);
      return;
    }
    err = leave - dueAt(ring.ReadCount());
  }
  if (err < 0) {
    const auto frames = static_cast<std::int64_t>(out.size()) / channels_;
    const std::int64_t pad = std::min(framesIn(-err), frames);
    pos = static_cast<std::size_t>(pad * channels_);
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(pos), 0);
    // Still early: silence until its time comes.
    if (pad == frames) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(pos), out.end(), 0);
      return;
    }
  }
  aligned_ = true;
  smoothedNs_ = 0;
  owedFrames_ = 0;
  lastCorrection_ = leave;
}

void PlayoutTimeline::follow(RingBuffer& ring, std::span<std::int32_t> out, std::int64_t leave,
                             std::int64_t err, std::size_t& pos) {
  const auto frames = static_cast<double>(out.size() / static_cast<std::size_t>(channels_));
  const double alpha = std::min(1.0, frames / rate_ / seconds(kSmoothing));
  smoothedNs_ += (static_cast<double>(err) - smoothedNs_) * alpha;
  const double rate =
      std::clamp(smoothedNs_ / static_cast<double>(kFollowTime.count()), -kMaxRate, kMaxRate);
  owedFrames_ = std::clamp(owedFrames_ + rate * frames, -2.0, 2.0);
  if (leave - lastCorrection_ < kCorrectionSpacing.count()) return;
  const double frameNs = kNsPerS / rate_;
  const auto ch = static_cast<std::size_t>(channels_);
  if (owedFrames_ >= 1 && ring.Count() >= 2 * channels_) {
    // Late: one frame less.
    ring.Skip(channels_);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    owedFrames_ -= 1;
    smoothedNs_ -= frameNs;
    lastCorrection_ = leave;
  } else if (owedFrames_ <= -1 && out.size() >= 2 * ch && ring.Count() >= channels_) {
    // Early: the next frame twice.
    ring.Read(out.subspan(0, ch));
    std::copy_n(out.begin(), ch, out.begin() + static_cast<std::ptrdiff_t>(ch));
    pos = 2 * ch;
    inserted_.fetch_add(1, std::memory_order_relaxed);
    owedFrames_ += 1;
    smoothedNs_ += frameNs;
    lastCorrection_ = leave;
  }
}

}  // namespace tessavox::output
