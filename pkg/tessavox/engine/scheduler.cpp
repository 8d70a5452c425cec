/*
 * Turns server timestamps into local play times and holds decoded buffers, ordered by play time,
 * until a 10 ms tick grid finds them due; then it hands them straight to a direct-play sink or
 * into the output channel. Schedule computes each buffer's play time, shifts it by any lateness
 * that followLead has settled on, and makes room by dropping the buffers due last before queueing.
 * Run or SchedulerCases arms a Select: NextTick picks the tick, processQueue takes one clock
 * reading, and releaseLocked releases against it. A buffer that finds the channel full is parked
 * in inHand_ until Resume finishes the tick. The queue and its totals live under bufferMu_, while
 * the counters and lateBy_ are atomics readable from any task.
 */
#include "pkg/tessavox/engine/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/local_clock.h"
#include "pkg/base/log.h"

namespace tessavox::engine {

namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// Play times come from server timestamps, which can be anything: time
// arithmetic saturates instead of overflowing, symmetrically so that a
// difference can always be negated.
constexpr nanoseconds::rep kMaxNs = std::numeric_limits<nanoseconds::rep>::max();

// Uses the compiler's checked builtins, and on overflow returns the extreme on the side of b's
// sign. A result that does not overflow is still clamped to [-kMaxNs, kMaxNs], so the type's
// minimum never appears: saturate(-kMaxNs, 1, true) gives the minimum without overflowing and is
// clamped back to -kMaxNs.
nanoseconds::rep saturate(nanoseconds::rep a, nanoseconds::rep b, bool subtract) {
  nanoseconds::rep r = 0;
  const bool overflow =
      subtract ? __builtin_sub_overflow(a, b, &r) : __builtin_add_overflow(a, b, &r);
  if (overflow) return (subtract ? b < 0 : b > 0) ? kMaxNs : -kMaxNs;
  return std::clamp(r, -kMaxNs, kMaxNs);
}

// Works in nanoseconds, then converts back to the system clock's duration, truncating toward zero
// if that tick is coarser.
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

// Subtracts in unsigned arithmetic, which wraps modulo 2^64 instead of being undefined:
// wrapSub(INT64_MIN, 1) gives INT64_MAX. Used only for the logged diff.
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Chunks #0 to #4 get a detailed log line.
constexpr std::int64_t kLoggedChunks = 5;
constexpr std::size_t kOutputCapacity = 10;

// Beyond any sound server's buffer: a lead reported larger is not believed.
constexpr nanoseconds kMaxLead = std::chrono::seconds(1);

// From the samples and the format; the fixed figure when the format cannot
// tell. A rate and channel count of 2^31 each still fit in 64 bits, and the
// nanoseconds are reckoned apart from the whole seconds so that no product
// overflows.
nanoseconds durationOf(const audio::Buffer& b) {
  // Samples per second over all channels. A negative rate or channel count counts as zero and
  // falls back to the fixed 20 ms. For example, 48000 Hz stereo gives 96000, and 1920 samples give
  // 0 s plus 1920·1e9/96000 = 20,000,000 ns.
  const std::int64_t perSecond =
      std::int64_t{std::max(b.Format.SampleRate, 0)} * std::max(b.Format.Channels, 0);
  if (perSecond == 0) return std::chrono::milliseconds(Scheduler::kBufferMs);
  const auto samples = static_cast<std::int64_t>(b.Samples.size());
  const std::int64_t seconds = samples / perSecond;
  // Past about 9.2e9 whole seconds, multiplying by 1e9 would overflow, so the duration saturates.
  if (seconds >= kMaxNs / 1'000'000'000) return nanoseconds(kMaxNs);
  // The remainder is below perSecond, which can reach 2^62, so the times-1e9 product is done in
  // long double.
  const auto rest = static_cast<std::int64_t>(static_cast<long double>(samples % perSecond) * 1e9L /
                                              static_cast<long double>(perSecond));
  return nanoseconds(seconds * 1'000'000'000 + rest);
}

// What a waiting buffer takes in memory: its own vectors and its node.
std::size_t bytesOf(const audio::Buffer& b) {
  // A fixed per-buffer charge plus the reserved capacity of the vectors and strings, not their
  // sizes. A buffer that is not changed while queued yields the same figure on the way in and out.
  constexpr std::size_t kNode = sizeof(audio::Buffer) + sizeof(TimePoint) + 4 * sizeof(void*);
  return kNode + b.Samples.capacity() * sizeof(std::int32_t) + b.Format.Codec.capacity() +
         b.Format.CodecHeader.capacity();
}

std::string mebibytes(std::size_t bytes) {
  // Divides by 2^20 to one decimal: 3,145,728 bytes prints as "3.0 MiB".
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

}  // namespace

// The key is copied out before the buffer is moved into the map.
void BufferQueue::Push(audio::Buffer buffer) {
  const TimePoint at = buffer.PlayAt;
  items_.emplace(at, std::move(buffer));
}

audio::Buffer BufferQueue::Pop() {
  if (items_.empty()) return {};
  // Extracting the node lets the buffer be moved out of it before the node is freed.
  return std::move(items_.extract(items_.begin()).mapped());
}

const audio::Buffer* BufferQueue::Peek() const {
  return items_.empty() ? nullptr : &items_.begin()->second;
}

// The last key is the latest play time; among equal times it is the last to arrive.
audio::Buffer BufferQueue::PopLatest() {
  if (items_.empty()) return {};
  return std::move(items_.extract(std::prev(items_.end())).mapped());
}

const audio::Buffer* BufferQueue::PeekLatest() const {
  return items_.empty() ? nullptr : &std::prev(items_.end())->second;
}

BufferQueue NewBufferQueue() { return BufferQueue(); }

Scheduler::Scheduler(std::shared_ptr<const sync::ClockSync> clockSync, std::int32_t bufferMs,
                     std::int32_t staticDelayMs, SchedulerLinks links)
    : clockSync_(std::move(clockSync)),
      output_(links.output ? std::move(links.output)
                           : std::make_shared<task::Chan<audio::Buffer>>(kOutputCapacity)),
      directPlay_(std::move(links.directPlay)),
      now_(links.now ? std::move(links.now) : sync::WallClock(&base::LocalNow)),
      lead_(links.lead ? std::move(links.lead) : OutputLead([] { return nanoseconds::zero(); })) {
  // For example, -10 becomes 0 and 9000 becomes 5000, each with a log line.
  const std::int32_t delay = std::clamp(staticDelayMs, 0, kMaxStaticDelayMs);
  if (delay != staticDelayMs) {
    base::Logf("static_delay_ms {} out of range [0,{}], clamping to {}", staticDelayMs,
               kMaxStaticDelayMs, delay);
  }
  // Counts whole 20 ms buffers to collect before the first release, at least one: 150 ms gives 7,
  // and 10 ms gives 0, raised to 1.
  bufferTarget_ = std::max(bufferMs / kBufferMs, 1);
  staticDelay_ = std::chrono::milliseconds(delay);
}

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<const sync::ClockSync> clockSync,
                                        std::int32_t bufferMs, std::int32_t staticDelayMs,
                                        SchedulerLinks links) {
  return std::make_shared<Scheduler>(std::move(clockSync), bufferMs, staticDelayMs,
                                     std::move(links));
}

void Scheduler::Schedule(audio::Buffer buffer) {
  // The lead is judged on the unshifted play time; the settled lateness is added only afterwards.
  const TimePoint playAt =
      addSaturating(clockSync_->ServerToLocalTime(buffer.Timestamp), staticDelay_);
  followLead(playAt);
  buffer.PlayAt = addSaturating(playAt, nanoseconds(lateBy_.load(std::memory_order_relaxed)));
  // fetch_add returns the old count, so the first chunk is #0.
  const std::int64_t n = received_.fetch_add(1);
  if (n < kLoggedChunks) {
    const std::int64_t serverNow = clockSync_->ServerMicrosNow();
    // Positive when the chunk's timestamp is ahead of the server's current time.
    const std::int64_t diff = wrapSub(buffer.Timestamp, serverNow);
    const auto [rtt, quality] = clockSync_->GetStats();
    base::Logf(
        "Chunk #{}: timestamp={}\u00b5s, serverNow={}\u00b5s, diff={}\u00b5s ({:.1f}ms), "
        "rtt={}\u00b5s, quality={}",
        n, buffer.Timestamp, serverNow, diff, static_cast<double>(diff) / 1000.0, rtt, quality);
  }
  const nanoseconds duration = durationOf(buffer);
  const std::size_t bytes = bytesOf(buffer);
  // Checked before taking the lock. Such a buffer is refused without touching the queue, which
  // makeRoomLocked could otherwise empty for nothing.
  if (duration > kMaxHeld || bytes > kMaxHeldBytes) {
    // Not a matter of room: it would never fit.
    dropped_.fetch_add(1);
    if (const auto suppressed = oversizeLog_.Allow()) {
      base::Logf("Refusing a buffer of {} of audio in {}: more than the scheduler holds{}",
                 base::FormatDuration(duration), mebibytes(bytes), base::HeldBackNote(*suppressed));
    }
    return;
  }
  std::lock_guard lock(bufferMu_);
  if (!makeRoomLocked(duration, bytes, buffer.PlayAt)) return;
  // The totals grow only once room is made, and releasedLocked subtracts the same figures again.
  held_ += duration;
  heldBytes_ += bytes;
  bufferQ_.Push(std::move(buffer));
}

// A negative lead counts as zero, and one over a second counts as a second.
nanoseconds Scheduler::lead() const { return std::clamp(lead_(), nanoseconds::zero(), kMaxLead); }

void Scheduler::followLead(TimePoint playAt) {
  const TimePoint now = now_();
  // ahead is how long before its play time the buffer arrives; the shortfall compares it with the
  // output's lead.
  const nanoseconds ahead = subSaturating(playAt, now);
  // Late in itself, as a backlog is: it tells nothing of the stream's lead.
  if (ahead < -kWindow) return;
  const nanoseconds output = lead();
  const nanoseconds lateBy(lateBy_.load(std::memory_order_relaxed));
  // How much later it would have to play to reach the output in time.
  const nanoseconds shortfall = output - ahead;
  // A shortfall within a tick of the current lateness is covered and ends any run. For example,
  // lead 80 ms and ahead 30 ms give a 50 ms shortfall, which counts while lateBy is 0.
  if (shortfall - lateBy <= kTick) {
    shortSince_.reset();
    return;
  }
  if (!shortSince_) {
    shortSince_ = now;
    shortCount_ = 0;
    shortfall_ = nanoseconds::zero();
  }
  ++shortCount_;
  shortfall_ = std::max(shortfall_, shortfall);
  // Lateness changes only after at least 5 short arrivals spanning at least 250 ms. Any single
  // covered arrival restarts the count.
  if (shortCount_ < kShortBuffers || now - *shortSince_ < kShortRun) return;
  shortSince_.reset();
  // Largest shortfall plus margin, rounded up to whole milliseconds: 50 ms gives 70 ms. Counted
  // shortfalls exceed the old lateness by over a tick, so each stored value is larger than the one
  // before.
  const auto later = std::chrono::ceil<std::chrono::milliseconds>(shortfall_ + kShortMargin);
  lateBy_.store(nanoseconds(later).count(), std::memory_order_relaxed);
  base::Logf("Stream's lead is {} short of the output's latency of {}: playing it {} late",
             base::FormatDuration(shortfall_), base::FormatDuration(output),
             base::FormatDuration(later));
}

nanoseconds Scheduler::LateBy() const { return nanoseconds(lateBy_.load()); }

// The totals are snapshotted before any drop so that the log reports what was waiting. Later
// buffers give way one at a time, latest first. The new buffer itself is dropped once the latest
// waiting one is due no later than it, ties included, or once the queue is empty.
bool Scheduler::makeRoomLocked(nanoseconds duration, std::size_t bytes, TimePoint playAt) {
  bool fits = true;
  std::int64_t dropped = 0;
  nanoseconds held = held_;
  std::size_t heldBytes = heldBytes_;
  while (held_ + duration > kMaxHeld || heldBytes_ + bytes > kMaxHeldBytes) {
    const audio::Buffer* latest = bufferQ_.PeekLatest();
    if (latest == nullptr || latest->PlayAt <= playAt) {
      fits = false;
      ++dropped;
      break;
    }
    releasedLocked(bufferQ_.PopLatest());
    ++dropped;
  }
  if (dropped == 0) return true;
  dropped_.fetch_add(dropped);
  // Logged under the lock, as the late buffers are; the logger never waits.
  if (const auto suppressed = fullLog_.Allow()) {
    // Memory is named only when the byte limit is the one exceeded.
    const std::string waiting =
        heldBytes + bytes > kMaxHeldBytes
            ? fmt::format("{} of audio in {}", base::FormatDuration(held), mebibytes(heldBytes))
            : fmt::format("{} of audio", base::FormatDuration(held));
    base::Logf("Scheduler full ({} waiting), dropping buffer{}", waiting,
               base::HeldBackNote(*suppressed + dropped - 1));
  }
  return fits;
}

void Scheduler::releasedLocked(const audio::Buffer& buffer) {
  held_ -= durationOf(buffer);
  heldBytes_ -= bytesOf(buffer);
}

task::Clock::time_point Scheduler::NextTick() const {
  std::lock_guard lock(bufferMu_);
  // While a buffer is in hand, the room case drives the scheduler instead of the tick.
  if (stopped_ || inHand_) return task::Clock::time_point::max();
  const std::optional<nanoseconds> dueIn = nextDueLocked();
  if (!dueIn) return task::Clock::time_point::max();
  // For example, a buffer due 37 ms after the origin rounds up to the tick at 40 ms. If tick 4 has
  // already run, the next one is at 50 ms, so no tick runs twice.
  const auto at = task::Clock::now() + *dueIn - origin_;
  const std::int64_t tick = std::max(lastTick_ + 1, (at + kTick - nanoseconds(1)) / kTick);
  return origin_ + tick * kTick;
}

bool Scheduler::WaitsPast(task::Clock::time_point t) const {
  std::lock_guard lock(bufferMu_);
  const audio::Buffer* latest = bufferQ_.PeekLatest();
  if (buffering_ || latest == nullptr) return false;
  // Only the latest buffer is measured: the time until its window opens, against the time until t.
  const nanoseconds opens =
      subSaturating(latest->PlayAt, addSaturating(now_(), lead())) - windowLocked();
  return opens > t - task::Clock::now();
}

void Scheduler::Run(const task::Signal& stop) {
  task::Select sel;
  const task::Select::Case stopped = sel.On(stop);
  SchedulerCases cases(sel, *output_);
  // Both cases are re-armed before every Wait, so each wait reflects the state the last case left.
  do {
    cases.Arm(this);
  } while (sel.Wait() != stopped);
}

std::optional<nanoseconds> Scheduler::nextDueLocked() const {
  if (buffering_) {
    // Returning nullopt here means only a Schedule can make the queue due.
    if (bufferQ_.Len() < static_cast<std::size_t>(bufferTarget_)) return std::nullopt;
    return nanoseconds::zero();
  }
  const audio::Buffer* earliest = bufferQ_.Peek();
  if (earliest == nullptr) return std::nullopt;
  if (retryTakeAlong_) return nanoseconds::zero();
  // The moment its release window opens; a late one is due at once.
  const TimePoint reaches = addSaturating(now_(), lead());
  // For example, a play time 120 ms past the lead-adjusted now, with a 50 ms window, is due in 70
  // ms.
  return std::max(subSaturating(earliest->PlayAt, reaches) - windowLocked(), nanoseconds::zero());
}

nanoseconds Scheduler::windowLocked() const { return pairsLate_ ? kWindow - kTick : kWindow; }

void Scheduler::processQueue() {
  std::unique_lock lock(bufferMu_);
  if (stopped_ || inHand_) return;
  // Records the current grid index so that NextTick schedules a later one.
  lastTick_ = (task::Clock::now() - origin_) / kTick;
  // A pending retry is consumed here, so a take-along is retried at most once.
  const bool retrying = std::exchange(retryTakeAlong_, false);
  if (buffering_) {
    if (bufferQ_.Len() < static_cast<std::size_t>(bufferTarget_)) return;
    base::Logf("Startup buffering complete: {} chunks ready", bufferQ_.Len());
    buffering_ = false;
  }
  // One reading judges the whole tick, also after waiting for room. A buffer
  // is due when it has to reach the output, its lead ahead of its play time.
  tickNow_ = addSaturating(now_(), lead());
  releaseLocked(lock, retrying);
}

bool Scheduler::Blocked() const {
  std::lock_guard lock(bufferMu_);
  return inHand_.has_value();
}

void Scheduler::Resume() {
  std::unique_lock lock(bufferMu_);
  if (!inHand_) return;
  // A full channel keeps the buffer in hand with the room case still armed. A sent buffer lets the
  // tick go on with its stored tickNow_ reading.
  switch (handOver(*inHand_)) {
    case task::Chan<audio::Buffer>::SendStatus::kFull:
      return;
    case task::Chan<audio::Buffer>::SendStatus::kSent:
      inHand_.reset();
      releaseLocked(lock, false);
      return;
    default:
      inHand_.reset();  // the output is closed: nothing more goes out
      return;
  }
}

void Scheduler::releaseLocked(std::unique_lock<std::mutex>& lock, bool retrying) {
  bool takeAlong = retrying;
  while (const audio::Buffer* earliest = bufferQ_.Peek()) {
    // For example, with a 50 ms window: d = 60 ms waits, or goes along when within 70 ms; d = -60
    // ms is dropped; anything from -50 to 50 ms is released. Lateness is always judged against
    // kWindow.
    const nanoseconds d = subSaturating(earliest->PlayAt, tickNow_);
    const nanoseconds window = windowLocked();
    if (d > window) {
      // One wake-up for two buffers, with the margin of the first.
      if (takeAlong && d <= window + kTakeAlong && takeAlongLocked(lock, retrying)) continue;
      return;
    }
    if (d < -kWindow) {
      releasedLocked(bufferQ_.Pop());
      dropped_.fetch_add(1);
      if (const auto held = lateLog_.Allow()) {
        base::Logf("Dropped late buffer: {} late{}", base::FormatDuration(-d),
                   base::HeldBackNote(*held));
      }
      continue;
    }
    audio::Buffer due = bufferQ_.Pop();
    releasedLocked(due);
    // BufferDepth need not wait for the hand-over.
    lock.unlock();
    bool direct = false;
    const auto status = handOver(due, &direct);
    lock.lock();
    if (status == task::Chan<audio::Buffer>::SendStatus::kFull) {
      inHand_ = std::move(due);
      return;
    }
    // A closed output ends the tick, and the popped buffer is discarded.
    if (status != task::Chan<audio::Buffer>::SendStatus::kSent) return;
    // Only where the sink takes buffers straight away: a sink that never
    // does would be asked again at every tick.
    takeAlong = takeAlong || direct;
  }
}

bool Scheduler::takeAlongLocked(std::unique_lock<std::mutex>& lock, bool retrying) {
  // Never past buffers that wait in the output queue.
  if (!directPlay_ || !directPlay_->Idle()) return false;
  audio::Buffer next = bufferQ_.Pop();
  releasedLocked(next);
  const std::uint64_t clears = clears_;
  lock.unlock();
  // Counted first: whoever takes the buffer finds it counted.
  played_.fetch_add(1);
  const bool played = directPlay_->TryPlay(next);
  if (!played) played_.fetch_sub(1);
  lock.lock();
  if (played) {
    // The ring had room a tick later: the ticks fall too long after the
    // sink's callbacks for both at once.
    if (retrying && clears == clears_) pairsLate_ = true;
    return true;
  }
  if (clears == clears_) {
    held_ += durationOf(next);
    heldBytes_ += bytesOf(next);
    bufferQ_.Push(std::move(next));
  }
  // The sink takes a period at a time: the next tick may find room.
  retryTakeAlong_ = !retrying;
  return false;
}

task::Chan<audio::Buffer>::SendStatus Scheduler::handOver(audio::Buffer& buffer, bool* direct) {
  // Counted first: whoever takes the buffer finds it counted.
  played_.fetch_add(1);
  // The direct path is tried first. Played is raised beforehand and lowered if neither path takes
  // the buffer, and DirectPlay is told of a queueing attempt that fails.
  if (directPlay_ && directPlay_->TryPlay(buffer)) {
    if (direct != nullptr) *direct = true;
    return task::Chan<audio::Buffer>::SendStatus::kSent;
  }
  if (directPlay_) directPlay_->Queueing();
  const auto status = output_->TrySend(buffer);
  if (status != task::Chan<audio::Buffer>::SendStatus::kSent) {
    played_.fetch_sub(1);
    if (directPlay_) directPlay_->NotQueued();
  }
  return status;
}

SchedulerStats Scheduler::Stats() const {
  return {.Received = received_.load(), .Played = played_.load(), .Dropped = dropped_.load()};
}

std::int32_t Scheduler::BufferDepth() const {
  std::lock_guard lock(bufferMu_);
  // Counts buffers at 20 ms each, whatever their real durations: 7 buffers read as 140.
  return static_cast<std::int32_t>(bufferQ_.Len()) * kBufferMs;
}

void Scheduler::Clear() {
  std::lock_guard lock(bufferMu_);
  bufferQ_ = NewBufferQueue();
  held_ = {};
  heldBytes_ = 0;
  buffering_ = true;
  retryTakeAlong_ = false;
  pairsLate_ = false;
  // Lets an in-flight take-along see the Clear and not put its buffer back. The lateness and
  // short-run state are kept.
  ++clears_;
  base::LogLine("Scheduler buffers cleared, re-entering buffering mode");
}

void Scheduler::Stop() {
  std::lock_guard lock(bufferMu_);
  // NextTick and processQueue do nothing from now on. The waiting buffers stay but are never
  // released.
  stopped_ = true;
  inHand_.reset();
}

nanoseconds Scheduler::Held() const {
  std::lock_guard lock(bufferMu_);
  return held_;
}

std::size_t Scheduler::HeldBytes() const {
  std::lock_guard lock(bufferMu_);
  return heldBytes_;
}

SchedulerCases::SchedulerCases(task::Select& sel, task::Chan<audio::Buffer>& output)
    : tick_(sel.Until(task::Clock::time_point::max(), [this] { scheduler_->processQueue(); })),
      room_(sel.Room(output, [this] { scheduler_->Resume(); })) {}

task::Clock::time_point SchedulerCases::Arm(Scheduler* scheduler) {
  scheduler_ = scheduler;
  const task::Clock::time_point tick =
      scheduler != nullptr ? scheduler->NextTick() : task::Clock::time_point::max();
  tick_.SetUntil(tick);
  // The room case is armed only while a buffer is in hand, when NextTick has already turned the
  // tick off.
  room_.Enable(scheduler != nullptr && scheduler->Blocked());
  return tick;
}

}  // namespace tessavox::engine
