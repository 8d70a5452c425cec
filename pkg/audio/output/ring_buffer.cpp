/*
 * Implements the one-producer, one-consumer sample ring. Write and Read each copy in at most two
 * runs around the wrap point, then publish their progress by a release store to the ever-growing
 * written_ or read_ counter, so the other side's acquire load sees the samples before it sees the
 * count. Each consumer step that takes samples passes through release, which bumps mark_ and wakes
 * a producer asleep in WaitForRoom once the room it asked for exists. Retire bumps and wakes
 * unconditionally.
 */
#include "pkg/audio/output/ring_buffer.h"

#include <algorithm>
#include <climits>

#include "pkg/task/futex.h"

namespace tessavox::output {

// A negative capacity gives an empty ring of size 0, on which Write, Read and Skip move nothing;
// the storage starts zeroed.
RingBuffer::RingBuffer(int32_t capacity)
    : buffer_(new int32_t[static_cast<std::size_t>(std::max(capacity, 0))]()),
      size_(std::max(capacity, 0)) {}

std::shared_ptr<RingBuffer> NewRingBuffer(int32_t capacity) {
  return std::make_shared<RingBuffer>(capacity);
}

int32_t RingBuffer::Write(std::span<const int32_t> samples) {
  const uint64_t written = written_.load(std::memory_order_relaxed);
  // The counters only grow, so their difference is the unread count even after positions wrap;
  // with written 100 and read 70 in a ring of 96, count is 30 and at most 66 more fit.
  const auto count = static_cast<int32_t>(written - read_.load(std::memory_order_acquire));
  const auto want = static_cast<int32_t>(
      std::min<std::size_t>(samples.size(), static_cast<std::size_t>(size_ - count)));
  // The physical slot is the counter modulo the size: written 100 in a ring of 96 starts at slot
  // 4; the size_ check keeps an empty ring from dividing by zero.
  auto pos = static_cast<int32_t>(size_ > 0 ? written % static_cast<uint64_t>(size_) : 0);
  int32_t stored = 0;
  while (stored < want) {
    // The first run stops at the end of the storage and the second continues from slot 0.
    const int32_t run = std::min(want - stored, size_ - pos);
    std::copy_n(samples.begin() + stored, run, buffer_.get() + pos);
    stored += run;
    pos = (pos + run) % size_;
  }
  // Nothing is published when nothing fit.
  if (stored > 0)
    written_.store(written + static_cast<uint64_t>(stored), std::memory_order_release);
  return stored;
}

int32_t RingBuffer::Read(std::span<int32_t> out) {
  const uint64_t read = read_.load(std::memory_order_relaxed);
  const auto count = static_cast<int32_t>(written_.load(std::memory_order_acquire) - read);
  const auto want =
      static_cast<int32_t>(std::min<std::size_t>(out.size(), static_cast<std::size_t>(count)));
  auto pos = static_cast<int32_t>(size_ > 0 ? read % static_cast<uint64_t>(size_) : 0);
  int32_t taken = 0;
  while (taken < want) {
    const int32_t run = std::min(want - taken, size_ - pos);
    std::copy_n(buffer_.get() + pos, run, out.begin() + taken);
    taken += run;
    pos = (pos + run) % size_;
  }
  // On underrun the rest of `out` is silence, so the device never plays stale samples.
  std::fill(out.begin() + taken, out.end(), 0);
  release(read, taken);
  return taken;
}

int32_t RingBuffer::Skip(int32_t n) {
  const uint64_t read = read_.load(std::memory_order_relaxed);
  const auto count = static_cast<int32_t>(written_.load(std::memory_order_acquire) - read);
  // A negative `n` discards nothing, and at most the unread count is discarded.
  const int32_t taken = std::clamp(n, 0, count);
  release(read, taken);
  return taken;
}

void RingBuffer::release(uint64_t read, int32_t n) {
  if (n <= 0) return;
  read_.store(read + static_cast<uint64_t>(n), std::memory_order_release);
  // Sequentially consistent with the producer's announcement in
  // WaitForRoom: either it sees the new mark, or this sees it waiting.
  mark_.fetch_add(1, std::memory_order_seq_cst);
  const int32_t need = waiting_.load(std::memory_order_seq_cst);
  // Wakes only when a producer has announced a need and the freed room now covers it.
  if (need != 0 && size_ - Count() >= need) task::FutexWake(mark_, INT32_MAX);
}

void RingBuffer::WaitForRoom(uint32_t mark, int32_t need, Clock::time_point deadline) {
  // A need of 0 or less counts as 1, and a need beyond the ring is capped at its size so that it
  // can still be met.
  const int32_t room = std::clamp(need, 1, std::max(size_, 1));
  waiting_.store(room, std::memory_order_seq_cst);
  while (!retired_.load(std::memory_order_acquire)) {
    // A read after this load changes the word, so the wait below returns.
    const uint32_t now = mark_.load(std::memory_order_seq_cst);
    // Returns only once a read has happened since `mark` and the room is there.
    if (now != mark && size_ - Count() >= room) break;
    if (Clock::now() >= deadline) break;
    task::FutexWaitUntil(mark_, now, deadline);
  }
  waiting_.store(0, std::memory_order_relaxed);
}

void RingBuffer::Retire() {
  retired_.store(true, std::memory_order_release);
  mark_.fetch_add(1, std::memory_order_seq_cst);
  task::FutexWake(mark_, INT32_MAX);
}

int32_t RingBuffer::Count() const {
  return static_cast<int32_t>(written_.load(std::memory_order_acquire) -
                              read_.load(std::memory_order_acquire));
}

std::optional<int32_t> ringCapacity(int32_t sampleRate, int32_t channels) {
  // Computed in 64 bits before the range check: 48000 Hz and 2 channels give 7680 samples.
  const int64_t capacity = int64_t{sampleRate} * channels * 80 / 1000;
  if (capacity < 0 || capacity > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(capacity);
}

}  // namespace tessavox::output
