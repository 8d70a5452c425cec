#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "pkg/audio/types.h"

namespace tessavox::engine {

// Plays a released buffer at once, where the output can take it without
// waiting: then it skips the output queue and the wake-up of the task that
// drains the queue. Only while every buffer handed to the queue has been
// played (the queue's consumer says so with Consumed), so buffers still play
// in release order.
class DirectPlay {
 public:
  // playNow takes a buffer and returns true, or returns false having done
  // nothing; it runs on the releasing task and must never wait.
  explicit DirectPlay(std::function<bool(audio::Buffer&)> playNow) : playNow_(std::move(playNow)) {}

  // On the releasing task.
  bool TryPlay(audio::Buffer& buffer) { return Idle() && playNow_(buffer); }
  // Nothing waits in the queue: a buffer may go past it.
  bool Idle() const { return pending_.load(std::memory_order_acquire) == 0; }
  // Around a hand-over to the queue: before it, and again when it failed.
  void Queueing() { pending_.fetch_add(1, std::memory_order_relaxed); }
  void NotQueued() { pending_.fetch_sub(1, std::memory_order_relaxed); }
  // By the queue's consumer, once it is done with a buffer it took.
  void Consumed() { pending_.fetch_sub(1, std::memory_order_release); }

 private:
  const std::function<bool(audio::Buffer&)> playNow_;
  std::atomic<std::int64_t> pending_{0};  // queued, or taken and not yet played
};

}  // namespace tessavox::engine
