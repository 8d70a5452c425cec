#pragma once

// Keeps a line that may repeat many times a second (one per chunk, one per
// message) to at most one per period, and counts the ones held back so that
// the next line can say how many there were.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tessavox::base {

class LogLimit {
 public:
  explicit LogLimit(std::chrono::nanoseconds period = std::chrono::seconds(1)) : period_(period) {}

  // nullopt: hold this line back. Otherwise log it now; the value is the
  // number of lines held back since the last one logged.
  std::optional<std::int64_t> Allow() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (last_ && now - *last_ < period_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    const std::int64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  const std::chrono::nanoseconds period_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::int64_t held_ = 0;
};

// The tail of a line that LogLimit let through after holding `held` back:
// " (N more since the last line)", or nothing.
inline std::string HeldBackNote(std::int64_t held) {
  return held > 0 ? fmt::format(" ({} more since the last line)", held) : std::string();
}

}  // namespace tessavox::base
