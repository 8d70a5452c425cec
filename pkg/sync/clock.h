#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "pkg/sync/timefilter.h"

namespace tessavox::sync {

// Grade of the clock mapping, printed as its number.
enum Quality : std::int32_t {
  QualityGood = 0,      // filter error below 100 µs
  QualityDegraded = 1,  // below 5000 µs
  QualityLost = 2,      // 5000 µs or more, or nothing processed yet
};

// Reads the local clock: microseconds since the Unix epoch that never step
// (base::LocalNow); injectable so that tests can run simulated time.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Turns four-timestamp exchanges with the server into a mapping between the
// server's clock and the local clock. Updates take the write lock,
// conversions the read lock, so conversions never wait on each other.
class ClockSync {
 public:
  explicit ClockSync(const TimeFilterSettings& settings, WallClock now = nullptr);
  ClockSync(const ClockSync&) = delete;
  ClockSync& operator=(const ClockSync&) = delete;

  // t1 client transmit, t2 server receive, t3 server transmit, t4 client
  // receive, all in microseconds.
  void ProcessSyncResponse(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4);
  // Round-trip time of the last exchange (µs) and the current grade.
  std::pair<std::int64_t, Quality> GetStats() const;
  std::int64_t ServerMicrosNow() const;
  std::chrono::system_clock::time_point ServerToLocalTime(std::int64_t serverMicros) const;

 private:
  mutable std::shared_mutex mu_;
  TimeFilter filter_;
  std::int64_t rtt_ = 0;
  Quality quality_ = QualityLost;
  std::int32_t sampleCount_ = 0;
  const WallClock now_;
};

std::unique_ptr<ClockSync> NewClockSync();
// `now` defaults to the process's local clock (base::LocalNow).
std::unique_ptr<ClockSync> NewClockSyncWithConfig(const TimeFilterSettings& settings,
                                                  WallClock now = nullptr);

}  // namespace tessavox::sync

template <>
struct fmt::formatter<tessavox::sync::Quality> : fmt::formatter<std::int32_t> {
  auto format(tessavox::sync::Quality q, fmt::format_context& ctx) const {
    return fmt::formatter<std::int32_t>::format(static_cast<std::int32_t>(q), ctx);
  }
};
