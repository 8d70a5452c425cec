/*
 * Turns four-timestamp exchanges with the server into a mapping between the server's clock and the
 * local clock, kept by a TimeFilter under a shared mutex. ProcessSyncResponse takes the write
 * lock, derives round trip and offset with wrapping arithmetic, feeds the filter and regrades
 * quality. The conversions take the read lock and pass times through unchanged until the filter
 * reports Synced.
 */
#include "pkg/sync/clock.h"

#include <algorithm>
#include <mutex>

#include "pkg/base/local_clock.h"
#include "pkg/base/log.h"

namespace tessavox::sync {

namespace {

// Server timestamps come off the network: wrap like the wire's two's
// complement instead of overflowing.
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  // Subtracting as unsigned wraps modulo 2^64, so extreme timestamps give a wrapped result instead
  // of signed overflow.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Both bounds are strict: 99 µs is good, 100 is degraded, 5000 is lost.
Quality qualityFromError(std::int64_t errorMicros) {
  if (errorMicros < 100) return QualityGood;
  if (errorMicros < 5000) return QualityDegraded;
  return QualityLost;
}

std::chrono::system_clock::time_point fromUnixMicros(std::int64_t micros) {
  using std::chrono::microseconds;
  using Duration = std::chrono::system_clock::duration;
  // Instants beyond what the wall clock can hold are pinned to its ends.
  const auto lo = std::chrono::ceil<microseconds>(Duration::min()).count();
  // Rounding inward keeps the clamped count within what system_clock's duration holds, so the cast
  // below cannot overflow.
  const auto hi = std::chrono::floor<microseconds>(Duration::max()).count();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Duration>(microseconds(std::clamp(micros, lo, hi))));
}

}  // namespace

// A null clock falls back to base::LocalNow.
ClockSync::ClockSync(const TimeFilterSettings& settings, WallClock now)
    : filter_(settings), now_(now ? std::move(now) : WallClock(&base::LocalNow)) {}

std::unique_ptr<ClockSync> NewClockSync() {
  return NewClockSyncWithConfig(DefaultTimeFilterConfig());
}

std::unique_ptr<ClockSync> NewClockSyncWithConfig(const TimeFilterSettings& settings,
                                                  WallClock now) {
  return std::make_unique<ClockSync>(settings, std::move(now));
}

void ClockSync::ProcessSyncResponse(std::int64_t t1, std::int64_t t2, std::int64_t t3,
                                    std::int64_t t4) {
  std::unique_lock lock(mu_);
  // With t1=1000000, t2=1005200, t3=1005300, t4=1000400: 400 - 100 = 300 µs, the server's hold
  // time excluded.
  const std::int64_t rtt = wrapSub(wrapSub(t4, t1), wrapSub(t3, t2));
  rtt_ = rtt;
  // Same example: (5200 + 4900) / 2 = 5050; integer division truncates toward zero, so -5 gives
  // -2.
  const std::int64_t offset = wrapAdd(wrapSub(t2, t1), wrapSub(t3, t4)) / 2;
  filter_.Update(offset, rtt / 2, t4);
  quality_ = qualityFromError(filter_.GetError());
  ++sampleCount_;
  // Only the first five exchanges are logged.
  if (sampleCount_ <= 5) {
    base::Logf("Sync #{}: rtt={}\u03bcs, offset={}\u03bcs, error={}\u03bcs", sampleCount_, rtt,
               offset, filter_.GetError());
  }
}

std::pair<std::int64_t, Quality> ClockSync::GetStats() const {
  std::shared_lock lock(mu_);
  return {rtt_, quality_};
}

std::int64_t ClockSync::ServerMicrosNow() const {
  std::shared_lock lock(mu_);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(now_().time_since_epoch()).count();
  return filter_.Synced() ? filter_.ComputeServerTime(now) : now;
}

std::chrono::system_clock::time_point ClockSync::ServerToLocalTime(
    std::int64_t serverMicros) const {
  std::shared_lock lock(mu_);
  const std::int64_t local =
      filter_.Synced() ? filter_.ComputeClientTime(serverMicros) : serverMicros;
  return fromUnixMicros(local);
}

}  // namespace tessavox::sync
