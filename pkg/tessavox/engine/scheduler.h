#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/audio/types.h"
#include "pkg/base/log_limit.h"
#include "pkg/sync/clock.h"
#include "pkg/task/chan.h"
#include "pkg/task/select.h"
#include "pkg/task/signal.h"
#include "pkg/tessavox/engine/direct_play.h"

namespace tessavox::engine {

// Waiting buffers in order of play time, reachable at both ends: the
// earliest leaves first, and the latest gives way when the scheduler is
// full. Buffers move in and out; their samples are never copied.
class BufferQueue {
 public:
  std::size_t Len() const { return items_.size(); }
  void Push(audio::Buffer buffer);
  // The earliest buffer; a zero Buffer when empty.
  audio::Buffer Pop();
  // The earliest buffer, or nullptr when empty; valid until the next change.
  const audio::Buffer* Peek() const;
  // The same at the latest end.
  audio::Buffer PopLatest();
  const audio::Buffer* PeekLatest() const;

 private:
  // Equal play times keep their order of arrival.
  std::multimap<std::chrono::system_clock::time_point, audio::Buffer> items_;
};

BufferQueue NewBufferQueue();

struct SchedulerStats {
  std::int64_t Received = 0;
  std::int64_t Played = 0;
  std::int64_t Dropped = 0;
};

// How long before its play time a buffer has to reach the output: the sound
// server's delay behind the sink. Read once per tick.
using OutputLead = std::function<std::chrono::nanoseconds()>;

// What a scheduler works with besides its settings; each may stay empty.
struct SchedulerLinks {
  // The local clock for the tick's judgement; empty: base::LocalNow (tests
  // give their own).
  sync::WallClock now{};
  // Empty: no lead.
  OutputLead lead{};
  // Where released buffers go; empty: a queue of its own, capacity 10.
  std::shared_ptr<task::Chan<audio::Buffer>> output{};
  // Plays released buffers past the output queue while it is idle; null:
  // every buffer goes to the queue.
  std::shared_ptr<DirectPlay> directPlay{};
};

// Holds the decoded buffers of one stream until their play time: each comes
// out of Output within 50 ms of the moment it has to reach the output (its
// play time less the output's lead), and one more than 50 ms late is dropped.
// A stream whose buffers keep arriving too late for the output, though in
// time for their play time (a server lead shorter than the output's), is
// played later by the shortfall instead, the same for the rest of it.
// After construction and after each Clear nothing leaves until enough
// buffers wait. At most kMaxHeld of audio, and kMaxHeldBytes, wait: when
// full, whichever is due last is dropped, so that audio due soon is never
// shut out by audio due far ahead. The scheduler never waits: the task that owns it runs its ticks
// (Run, or SchedulerCases in a Select of its own) and is the only one to
// call Schedule, Clear, processQueue, Resume and Stop; Stats, BufferDepth
// and Held are safe from any task.
class Scheduler {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(10);
  static constexpr auto kWindow = std::chrono::milliseconds(50);
  // A sink reads its ring a callback period ahead of the delay that its lead
  // tells: a buffer up to this far beyond the window still reaches the ring
  // within kWindow of the callback that takes it, and goes along with the
  // buffers that a tick releases when the sink takes it whole at once.
  static constexpr auto kTakeAlong = std::chrono::milliseconds(20);
  static constexpr std::int32_t kMaxStaticDelayMs = 5000;
  // Audio per buffer wherever counts become time.
  static constexpr std::int32_t kBufferMs = 20;
  // Audio that may wait, by the buffers' own durations: a stalled output or
  // play times far ahead must not grow the heap without end.
  static constexpr std::chrono::nanoseconds kMaxHeld = std::chrono::seconds(20);
  // The same in memory, whatever the buffers' formats claim: counted as the
  // buffers' own sizes.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{64} << 20;
  // A stream is short of lead when its buffers arrive too late for the
  // output this long and this many in a row: the tail of a backlog after a
  // stall passes in a moment.
  static constexpr auto kShortRun = std::chrono::milliseconds(250);
  static constexpr int kShortBuffers = 5;
  // Beyond the shortfall, so that jitter does not drop the next buffer.
  static constexpr auto kShortMargin = std::chrono::milliseconds(20);

  Scheduler(std::shared_ptr<const sync::ClockSync> clockSync, std::int32_t bufferMs,
            std::int32_t staticDelayMs, SchedulerLinks links);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Sets the play time from the buffer's server timestamp and queues it.
  // When that would exceed kMaxHeld or kMaxHeldBytes, the buffers due last
  // are dropped (counted in Dropped) until it fits, or the new one when it
  // is due last itself or alone exceeds them.
  void Schedule(audio::Buffer buffer);
  // One tick's work, judged by one reading of the clock. A released buffer
  // that finds the output full is held (Blocked) and the tick goes on, with
  // the same reading, at Resume; until then a tick does nothing.
  void processQueue();
  // A released buffer waits for room in the output.
  bool Blocked() const;
  // Hands the held buffer over if there is room now, then finishes its tick.
  void Resume();
  // The next tick of a 10 ms grid at which processQueue has work;
  // task::Clock::time_point::max() while nothing can become due without a
  // change, or while Blocked.
  task::Clock::time_point NextTick() const;
  // Whether the window of every waiting buffer opens only after t, the
  // latest's included: a buffer that arrives behind them can then wait for
  // a tick at t. False while buffering or empty.
  bool WaitsPast(task::Clock::time_point t) const;
  // Runs the ticks on the calling task until stop fires.
  void Run(const task::Signal& stop);
  // Released buffers in release order; never closed by the scheduler.
  task::Chan<audio::Buffer>& Output() { return *output_; }
  // Three separate reads, not one snapshot.
  SchedulerStats Stats() const;
  // Milliseconds of audio waiting, 20 per buffer.
  std::int32_t BufferDepth() const;
  // Drops every waiting buffer and buffers again; the counters stay, and a
  // held buffer is still handed over.
  void Clear();
  // The audio waiting, by the buffers' durations.
  std::chrono::nanoseconds Held() const;
  // The bytes the waiting buffers take.
  std::size_t HeldBytes() const;
  // Drops the held buffer and releases nothing more; not undone.
  void Stop();
  // How much later than its timestamp says the stream plays, for a lead
  // shorter than the output's; zero for most.
  std::chrono::nanoseconds LateBy() const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  // Releases what the tick's reading finds due, until the output is full.
  // After a release straight into the sink, or when `retrying` a
  // take-along, the first buffer beyond the window goes too when the direct
  // path takes it.
  void releaseLocked(std::unique_lock<std::mutex>& lock, bool retrying);
  // Plays the earliest buffer, beyond the window, straight into the sink
  // when it takes it whole now; else puts it back, and unless `retrying`
  // has the next tick try again.
  bool takeAlongLocked(std::unique_lock<std::mutex>& lock, bool retrying);
  // Into the output (or played at once, then `*direct` is set) without
  // waiting; counted in Played when sent.
  task::Chan<audio::Buffer>::SendStatus handOver(audio::Buffer& buffer, bool* direct = nullptr);
  // Makes room for a buffer of `duration` and `bytes` due at `playAt` by
  // dropping the ones due later; false when it cannot.
  bool makeRoomLocked(std::chrono::nanoseconds duration, std::size_t bytes,
                      std::chrono::system_clock::time_point playAt);
  // Takes a popped buffer off the held totals.
  void releasedLocked(const audio::Buffer& buffer);
  // When processQueue has to look at the heap next, from now: nullopt while
  // nothing can become due without a change.
  std::optional<std::chrono::nanoseconds> nextDueLocked() const;
  // The output's lead, as believed.
  std::chrono::nanoseconds lead() const;
  // How long before it has to reach the output a buffer is released: kWindow,
  // a tick less once pairs start late.
  std::chrono::nanoseconds windowLocked() const;
  // Judges a buffer that arrives now with this play time, and plays the
  // stream later once it has been short of lead for a while.
  void followLead(TimePoint playAt);

  const std::shared_ptr<const sync::ClockSync> clockSync_;
  mutable std::mutex bufferMu_;  // guards every field down to lastTick_
  BufferQueue bufferQ_;
  std::chrono::nanoseconds held_{0};
  std::size_t heldBytes_ = 0;
  bool buffering_ = true;
  bool stopped_ = false;
  std::optional<audio::Buffer> inHand_;
  TimePoint tickNow_{};  // the reading of the tick in progress
  // The sink had no room to take a buffer along: the next tick tries once
  // more, a callback period later at most.
  bool retryTakeAlong_ = false;
  // Whether a pair fits the ring depends on where the grid's ticks fall
  // between the sink's callbacks: a take-along that fitted only at its retry
  // tells that they fall late, and from then on pairs start a tick later,
  // past the callback. Until the next Clear.
  bool pairsLate_ = false;
  std::uint64_t clears_ = 0;  // Clears ever; a buffer in hand from before is not put back
  // The grid's origin and the last tick run on it.
  const task::Clock::time_point origin_ = task::Clock::now();
  std::int64_t lastTick_ = 0;

  const std::shared_ptr<task::Chan<audio::Buffer>> output_;
  const std::shared_ptr<DirectPlay> directPlay_;
  std::chrono::nanoseconds staticDelay_{};
  // Added to every play time from the moment the stream was found short of
  // lead; the owner's task only, but read by LateBy.
  std::atomic<std::chrono::nanoseconds::rep> lateBy_{0};
  // The run of arrivals short of lead: since when, how many, the largest
  // shortfall.
  std::optional<TimePoint> shortSince_;
  int shortCount_ = 0;
  std::chrono::nanoseconds shortfall_{};
  std::int32_t bufferTarget_ = 1;
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> played_{0};
  std::atomic<std::int64_t> dropped_{0};
  const sync::WallClock now_;
  const OutputLead lead_;
  base::LogLimit fullLog_;
  base::LogLimit oversizeLog_;
  base::LogLimit lateLog_;
};

// A scheduler's cases in the Select of the task that owns it: its next tick,
// and room in the output while a released buffer waits for it. Taken, they
// serve the scheduler of the last Arm.
class SchedulerCases {
 public:
  SchedulerCases(task::Select& sel, task::Chan<audio::Buffer>& output);
  SchedulerCases(const SchedulerCases&) = delete;
  SchedulerCases& operator=(const SchedulerCases&) = delete;
  // Before each Wait; a null scheduler turns both cases off. Returns the
  // next tick's instant.
  task::Clock::time_point Arm(Scheduler* scheduler);

 private:
  Scheduler* scheduler_ = nullptr;
  const task::Select::Case tick_;
  const task::Select::Case room_;
};

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<const sync::ClockSync> clockSync,
                                        std::int32_t bufferMs, std::int32_t staticDelayMs,
                                        SchedulerLinks links = {});

}  // namespace tessavox::engine
