#pragma once

#include <chrono>
#include <cstdint>

namespace tessavox::testing {

// Wall-clock microseconds since the epoch, the clock of timestamps and play
// times.
inline std::int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tessavox::testing
