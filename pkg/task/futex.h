#pragma once

// The futex system call over a 32-bit atomic word: sleeping and waking
// without a lock, where a lock may not be taken (the audio device's ring, a
// Select's waker).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "pkg/task/signal.h"

namespace tessavox::task {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
              sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

inline timespec ToTimespec(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  return {static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Sleeps while `word` holds `expected`, until woken or until `deadline`
// (Clock::time_point::max(): no limit); may also return early. Returns
// false when the deadline passed.
inline bool FutexWaitUntil(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                           Clock::time_point deadline) {
  timespec at{};
  const bool limited = deadline != Clock::time_point::max();
  if (limited) at = ToTimespec(deadline.time_since_epoch());
  // Clock is CLOCK_MONOTONIC, the bitset wait's default clock.
  const long rc =
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE,
                expected, limited ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(rc < 0 && errno == ETIMEDOUT);
}

// Wakes up to `count` threads sleeping on `word`.
inline void FutexWake(std::atomic<std::uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

}  // namespace tessavox::task
