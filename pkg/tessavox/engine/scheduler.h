#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/audio/types.h"
#include "pkg/base/log_limit.h"
#include "pkg/sync/clock.h"
#include "pkg/task/chan.h"
#include "pkg/task/signal.h"

namespace tessavox {

// Waiting buffers in binary min-heap order by play time. Buffers move in and
// out; their samples are never copied.
class BufferQueue {
 public:
  std::size_t Len() const { return items_.size(); }
  void Push(audio::Buffer buffer);
  // The earliest buffer; a zero Buffer when empty.
  audio::Buffer Pop();
  // The earliest buffer, or nullptr when empty; valid until the next change.
  const audio::Buffer* Peek() const;

 private:
  std::vector<audio::Buffer> items_;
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
};

// Holds the decoded buffers of one stream until their play time: each comes
// out of Output within 50 ms of the moment it has to reach the output (its
// play time less the output's lead), and one more than 50 ms late is dropped.
// After construction and after each Clear nothing leaves until enough
// buffers wait. At most kMaxHeld of audio waits: a buffer beyond it is
// dropped. Every operation is safe from any task.
class Scheduler {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(10);
  static constexpr auto kWindow = std::chrono::milliseconds(50);
  static constexpr std::int32_t kMaxStaticDelayMs = 5000;
  // Audio per buffer wherever counts become time.
  static constexpr std::int32_t kBufferMs = 20;
  // Audio that may wait, by the buffers' own durations: a stalled output or
  // play times far ahead must not grow the heap without end.
  static constexpr std::chrono::nanoseconds kMaxHeld = std::chrono::seconds(20);

  Scheduler(std::shared_ptr<const sync::ClockSync> clockSync, std::int32_t buffer_ms,
            std::int32_t staticDelayMs, SchedulerLinks links);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Sets the play time from the buffer's server timestamp and queues it, or
  // drops it (counted in Dropped) when it would exceed kMaxHeld.
  void Schedule(audio::Buffer buffer);
  // The tick loop until Stop: on a 10 ms grid, waking only at the ticks at
  // which a buffer is due.
  void Run();
  // One tick's work. Run calls it; public so that tests can drive ticks
  // against their own clock.
  void processQueue();
  // Released buffers in release order; never closed by the scheduler.
  task::Chan<audio::Buffer>& Output() { return *output_; }
  // Three separate reads, not one snapshot.
  SchedulerStats Stats() const;
  // Milliseconds of audio waiting, 20 per buffer.
  std::int32_t BufferDepth() const;
  // Drops every waiting buffer and buffers again; the counters stay.
  void Clear();
  // The audio waiting, by the buffers' durations.
  std::chrono::nanoseconds Held() const;
  // Ends Run and abandons a hand-over that waits for room; not undone.
  void Stop();

 private:
  const std::shared_ptr<const sync::ClockSync> clockSync_;
  BufferQueue bufferQ_;
  mutable std::mutex bufferMu_;  // guards bufferQ_, held_, buffering_ and the wake state
  std::chrono::nanoseconds held_{0};
  const std::shared_ptr<task::Chan<audio::Buffer>> output_;
  std::chrono::nanoseconds staticDelay_{};
  const task::Signal cancel_;
  bool buffering_ = true;
  std::int32_t bufferTarget_ = 1;
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> played_{0};
  std::atomic<std::int64_t> dropped_{0};
  // When Run has to look at the heap next, from now: nullopt while nothing
  // can become due without a change. With bufferMu_ held.
  std::optional<std::chrono::nanoseconds> nextDueLocked() const;
  void notifyRunLocked();

  std::condition_variable wake_;  // with bufferMu_: Run waits on it
  bool changed_ = false;          // guarded by bufferMu_
  bool stopped_ = false;          // guarded by bufferMu_
  const sync::WallClock now_;
  const OutputLead lead_;
  base::LogLimit fullLog_;
};

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<const sync::ClockSync> clockSync,
                                        std::int32_t buffer_ms, std::int32_t staticDelayMs,
                                        SchedulerLinks links = {});

}  // namespace tessavox
