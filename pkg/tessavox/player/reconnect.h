#pragma once

// The reconnect settings of a player and the backoff arithmetic of its
// reconnection (which itself is a part of Player's playback task).

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "pkg/base/error.h"
#include "pkg/task/signal.h"

namespace tessavox::player {

// Answers with a server address as host:port; the signal is the player's,
// fired by Close.
using RediscoverFunc = std::function<base::Result<std::string>(const task::Signal& cancel)>;

struct ReconnectConfig {
  bool Enabled = false;
  // With Enabled, NewPlayer turns 0 or less into 500 ms.
  std::chrono::nanoseconds InitialDelay{0};
  // With Enabled, NewPlayer turns 0 or less into 30 s.
  std::chrono::nanoseconds MaxDelay{0};
  // With Enabled, NewPlayer turns 1.0 or less into 2.0.
  double Multiplier = 0;
  // Attempts per loss; 0 or less: no limit.
  std::int32_t MaxAttempts = 0;
  // Asked before every attempt when set.
  RediscoverFunc Rediscover{};
};

inline constexpr double kReconnectJitter = 0.2;

// delay * (1 + (2r - 1) * factor) with r uniform in [0, 1) from `source`,
// cut toward zero; a delay of 0 or less comes back unchanged.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay, double factor,
                                std::mt19937_64& source);

// The base delay after a failed attempt: delay * multiplier, cut toward
// zero, at most max_delay.
std::chrono::nanoseconds nextDelay(std::chrono::nanoseconds delay, double multiplier,
                                   std::chrono::nanoseconds maxDelay);

}  // namespace tessavox::player
