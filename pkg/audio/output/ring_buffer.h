#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tessavox::output {

// A fixed ring of samples between Write (the one producer) and the device's
// data callback (the one consumer), over atomics: neither side ever takes a
// lock, and the consumer makes a system call only to wake a producer that
// waits for room. Never resized.
class RingBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RingBuffer(int32_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Producer: stores what fits and returns how many; never overwrites unread
  // samples.
  int32_t Write(std::span<const int32_t> samples);
  // Consumer: fills `out`, zeros after what the ring held; returns the real
  // samples.
  int32_t Read(std::span<int32_t> out);
  // Consumer: discards up to `n` samples; returns how many.
  int32_t Skip(int32_t n);
  // Samples written and read since the ring was made: positions in the
  // stream that outlive the wrap-around.
  uint64_t WrittenCount() const { return written_.load(std::memory_order_acquire); }
  uint64_t ReadCount() const { return read_.load(std::memory_order_acquire); }

  // Producer: a mark that changes with every Read that takes samples and at
  // Retire. Take it before the Write that found no room.
  uint32_t RoomMark() const { return mark_.load(std::memory_order_seq_cst); }
  // Producer: waits until there is room for `need` samples (at most Size)
  // and the mark is no longer `mark`, or until `deadline`. Woken once, not at
  // every Read on the way.
  void WaitForRoom(uint32_t mark, int32_t need, Clock::time_point deadline);
  // Wakes the producer for good: the ring is being replaced.
  void Retire();

  int32_t Size() const { return size_; }
  int32_t Count() const;

 private:
  // Consumer: marks `n` samples from `read` as taken and wakes a waiting
  // producer.
  void release(uint64_t read, int32_t n);

  const std::unique_ptr<int32_t[]> buffer_;
  const int32_t size_;
  // Samples written and read since the start; their difference is the count.
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
  alignas(64) std::atomic<uint32_t> mark_{0};  // a futex word
  // The room a producer sleeping on mark_ waits for; 0 when none sleeps.
  std::atomic<int32_t> waiting_{0};
  std::atomic<bool> retired_{false};
};

std::shared_ptr<RingBuffer> NewRingBuffer(int32_t capacity);

// 80 ms of samples: sample_rate * channels * 80 / 1000, truncated; nullopt
// when negative or beyond 32 bits.
std::optional<int32_t> ringCapacity(int32_t sampleRate, int32_t channels);

}  // namespace tessavox::output
