#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace tessavox::sync {

struct TimeFilterSettings {
  double ProcessStdDev = 0.0;
  double DriftProcessStdDev = 1e-11;
  double ForgetFactor = 2.0;
  double AdaptiveCutoff = 3.0;
  std::uint8_t MinSamples = 100;
  double DriftSignificanceThreshold = 2.0;
  double MaxErrorScale = 0.5;
};

TimeFilterSettings DefaultTimeFilterConfig();

// Two-state (offset, drift) Kalman filter with adaptive forgetting that maps
// the local wall clock onto the server's clock. All times are microseconds.
// Every operation is serialized by the filter's own lock.
class TimeFilter {
 public:
  explicit TimeFilter(const TimeFilterSettings& settings);
  TimeFilter(const TimeFilter&) = delete;
  TimeFilter& operator=(const TimeFilter&) = delete;

  // Feeds one measured offset `m` with error bound `e`, taken at local time `t`.
  void Update(std::int64_t m, std::int64_t e, std::int64_t t);
  std::int64_t ComputeServerTime(std::int64_t client) const;
  std::int64_t ComputeClientTime(std::int64_t server) const;
  // Estimated standard deviation of the offset; INT64_MAX while unknown.
  std::int64_t GetError() const;
  bool Synced() const;

 private:
  friend struct TimeFilterPeer;  // tests read the raw state

  void reset();
  double appliedDrift() const;

  mutable std::mutex mu_;
  std::int64_t lastUpdate_ = 0;
  double offset_ = 0;
  double drift_ = 0;
  double offsetCovariance_ = 0;
  double offsetDriftCovariance_ = 0;
  double driftCovariance_ = 0;
  const double processVariance_;
  const double driftProcessVariance_;
  const double forgetVarianceFactor_;
  const double adaptiveForgettingCutoff_;
  const double driftSignificanceThresholdSq_;
  const double maxErrorScale_;
  bool useDrift_ = false;
  std::uint8_t count_ = 0;
  const std::uint8_t minSamples_;
};

std::unique_ptr<TimeFilter> NewTimeFilter(const TimeFilterSettings& settings);

}  // namespace tessavox::sync
