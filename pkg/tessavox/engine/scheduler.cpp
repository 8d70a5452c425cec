#include "pkg/tessavox/engine/scheduler.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/local_clock.h"
#include "pkg/base/log.h"

namespace tessavox {

namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// Play times come from server timestamps, which can be anything: time
// arithmetic saturates instead of overflowing, symmetrically so that a
// difference can always be negated.
constexpr nanoseconds::rep kMaxNs = std::numeric_limits<nanoseconds::rep>::max();

nanoseconds::rep saturate(nanoseconds::rep a, nanoseconds::rep b, bool subtract) {
  nanoseconds::rep r = 0;
  const bool overflow =
      subtract ? __builtin_sub_overflow(a, b, &r) : __builtin_add_overflow(a, b, &r);
  if (overflow) return (subtract ? b < 0 : b > 0) ? kMaxNs : -kMaxNs;
  return std::clamp(r, -kMaxNs, kMaxNs);
}

TimePoint addSaturating(TimePoint t, nanoseconds d) {
  const auto sinceEpoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      nanoseconds(saturate(sinceEpoch.count(), d.count(), false))));
}

nanoseconds subSaturating(TimePoint a, TimePoint b) {
  const auto na = std::chrono::duration_cast<nanoseconds>(a.time_since_epoch());
  const auto nb = std::chrono::duration_cast<nanoseconds>(b.time_since_epoch());
  return nanoseconds(saturate(na.count(), nb.count(), true));
}

std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

bool laterPlay(const audio::Buffer& a, const audio::Buffer& b) { return b.PlayAt < a.PlayAt; }

constexpr std::int64_t kLoggedChunks = 5;
constexpr std::size_t kOutputCapacity = 10;

// Beyond any sound server's buffer: a lead reported larger is not believed.
constexpr nanoseconds kMaxLead = std::chrono::seconds(1);

// From the samples and the format; the fixed figure when the format cannot
// tell.
nanoseconds durationOf(const audio::Buffer& b) {
  const std::int64_t perSecond =
      std::int64_t{std::max(b.Format.SampleRate, 0)} * std::max(b.Format.Channels, 0);
  if (perSecond == 0) return std::chrono::milliseconds(Scheduler::kBufferMs);
  // Samples are bounded by the decoders far below overflow here.
  return nanoseconds(static_cast<std::int64_t>(b.Samples.size()) * 1'000'000'000 / perSecond);
}

}  // namespace

void BufferQueue::Push(audio::Buffer buffer) {
  items_.push_back(std::move(buffer));
  std::push_heap(items_.begin(), items_.end(), laterPlay);
}

audio::Buffer BufferQueue::Pop() {
  if (items_.empty()) return {};
  std::pop_heap(items_.begin(), items_.end(), laterPlay);
  audio::Buffer earliest = std::move(items_.back());
  items_.pop_back();
  return earliest;
}

const audio::Buffer* BufferQueue::Peek() const { return items_.empty() ? nullptr : &items_[0]; }

BufferQueue NewBufferQueue() { return BufferQueue(); }

Scheduler::Scheduler(std::shared_ptr<const sync::ClockSync> clockSync, std::int32_t buffer_ms,
                     std::int32_t staticDelayMs, SchedulerLinks links)
    : clockSync_(std::move(clockSync)),
      output_(links.output ? std::move(links.output)
                           : std::make_shared<task::Chan<audio::Buffer>>(kOutputCapacity)),
      now_(links.now ? std::move(links.now) : sync::WallClock(&base::LocalNow)),
      lead_(links.lead ? std::move(links.lead) : OutputLead([] { return nanoseconds::zero(); })) {
  const std::int32_t delay = std::clamp(staticDelayMs, 0, kMaxStaticDelayMs);
  if (delay != staticDelayMs) {
    base::Logf("static_delay_ms {} out of range [0,{}], clamping to {}", staticDelayMs,
               kMaxStaticDelayMs, delay);
  }
  bufferTarget_ = std::max(buffer_ms / kBufferMs, 1);
  staticDelay_ = std::chrono::milliseconds(delay);
}

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<const sync::ClockSync> clockSync,
                                        std::int32_t buffer_ms, std::int32_t staticDelayMs,
                                        SchedulerLinks links) {
  return std::make_shared<Scheduler>(std::move(clockSync), buffer_ms, staticDelayMs,
                                     std::move(links));
}

void Scheduler::Schedule(audio::Buffer buffer) {
  buffer.PlayAt = addSaturating(clockSync_->ServerToLocalTime(buffer.Timestamp), staticDelay_);
  const std::int64_t n = received_.fetch_add(1);
  if (n < kLoggedChunks) {
    const std::int64_t serverNow = clockSync_->ServerMicrosNow();
    const std::int64_t diff = wrapSub(buffer.Timestamp, serverNow);
    const auto [rtt, quality] = clockSync_->GetStats();
    base::Logf(
        "Chunk #{}: timestamp={}\u00b5s, serverNow={}\u00b5s, diff={}\u00b5s ({:.1f}ms), "
        "rtt={}\u00b5s, quality={}",
        n, buffer.Timestamp, serverNow, diff, static_cast<double>(diff) / 1000.0, rtt, quality);
  }
  const nanoseconds duration = durationOf(buffer);
  nanoseconds held{};
  {
    std::lock_guard lock(bufferMu_);
    if (held_ + duration <= kMaxHeld) {
      held_ += duration;
      const TimePoint playAt = buffer.PlayAt;
      bufferQ_.Push(std::move(buffer));
      // Run sleeps until the earliest buffer is due: only a new earliest, or
      // the end of buffering, can bring that moment forward.
      const bool targetReached =
          buffering_ && bufferQ_.Len() == static_cast<std::size_t>(bufferTarget_);
      if (targetReached || bufferQ_.Peek()->PlayAt == playAt) notifyRunLocked();
      return;
    }
    held = held_;
  }
  dropped_.fetch_add(1);
  if (const auto suppressed = fullLog_.Allow()) {
    base::Logf("Scheduler full ({} of audio waiting), dropping buffer{}",
               base::FormatDuration(held),
               *suppressed > 0 ? fmt::format(" ({} more since the last line)", *suppressed) : "");
  }
}

void Scheduler::Run() {
  using Steady = std::chrono::steady_clock;
  // The ticks of a 10 ms grid from here; only those at which something is
  // due wake the task.
  const Steady::time_point origin = Steady::now();
  std::int64_t lastTick = 0;
  std::unique_lock lock(bufferMu_);
  while (!stopped_) {
    changed_ = false;
    const std::optional<nanoseconds> dueIn = nextDueLocked();
    const auto notified = [this] { return stopped_ || changed_; };
    if (!dueIn) {
      wake_.wait(lock, notified);
      continue;
    }
    const auto at = Steady::now() + *dueIn - origin;
    const std::int64_t tick = std::max(lastTick + 1, (at + kTick - nanoseconds(1)) / kTick);
    if (wake_.wait_until(lock, origin + tick * kTick, notified)) continue;
    lastTick = tick;
    lock.unlock();
    processQueue();
    lock.lock();
  }
}

std::optional<nanoseconds> Scheduler::nextDueLocked() const {
  if (buffering_) {
    if (bufferQ_.Len() < static_cast<std::size_t>(bufferTarget_)) return std::nullopt;
    return nanoseconds::zero();
  }
  const audio::Buffer* earliest = bufferQ_.Peek();
  if (earliest == nullptr) return std::nullopt;
  // The moment its release window opens; a late one is due at once.
  const TimePoint reaches =
      addSaturating(now_(), std::clamp(lead_(), nanoseconds::zero(), kMaxLead));
  return std::max(subSaturating(earliest->PlayAt, reaches) - kWindow, nanoseconds::zero());
}

void Scheduler::processQueue() {
  std::unique_lock lock(bufferMu_);
  if (buffering_) {
    if (bufferQ_.Len() < static_cast<std::size_t>(bufferTarget_)) return;
    base::Logf("Startup buffering complete: {} chunks ready", bufferQ_.Len());
    buffering_ = false;
  }
  // One reading judges the whole tick, also after waiting for room. A buffer
  // is due when it has to reach the output, its lead ahead of its play time.
  const TimePoint now = addSaturating(now_(), std::clamp(lead_(), nanoseconds::zero(), kMaxLead));
  while (const audio::Buffer* earliest = bufferQ_.Peek()) {
    const nanoseconds d = subSaturating(earliest->PlayAt, now);
    if (d > kWindow) return;
    if (d < -kWindow) {
      held_ -= durationOf(bufferQ_.Pop());
      dropped_.fetch_add(1);
      base::Logf("Dropped late buffer: {} late", base::FormatDuration(-d));
      continue;
    }
    audio::Buffer due = bufferQ_.Pop();
    held_ -= durationOf(due);
    // Schedule, Clear and BufferDepth must not wait for a full output.
    lock.unlock();
    if (output_->Send(due, cancel_) != task::Chan<audio::Buffer>::SendStatus::kSent) return;
    played_.fetch_add(1);
    lock.lock();
  }
}

SchedulerStats Scheduler::Stats() const {
  return {.Received = received_.load(), .Played = played_.load(), .Dropped = dropped_.load()};
}

std::int32_t Scheduler::BufferDepth() const {
  std::lock_guard lock(bufferMu_);
  return static_cast<std::int32_t>(bufferQ_.Len()) * kBufferMs;
}

void Scheduler::Clear() {
  std::lock_guard lock(bufferMu_);
  bufferQ_ = NewBufferQueue();
  held_ = {};
  buffering_ = true;
  notifyRunLocked();
  base::LogLine("Scheduler buffers cleared, re-entering buffering mode");
}

void Scheduler::Stop() {
  cancel_.Fire();
  std::lock_guard lock(bufferMu_);
  stopped_ = true;
  wake_.notify_all();
}

void Scheduler::notifyRunLocked() {
  changed_ = true;
  wake_.notify_all();
}

nanoseconds Scheduler::Held() const {
  std::lock_guard lock(bufferMu_);
  return held_;
}

}  // namespace tessavox
