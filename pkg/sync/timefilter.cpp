/*
 * Estimates a server clock's offset from the local clock, and its drift rate, with a two-state
 * Kalman filter, and converts timestamps either way. Update predicts the state forward to each
 * measurement's time and blends the measurement in; its first two calls instead seed the offset
 * and then the drift directly. Both conversions read the state under the same mutex as Update and
 * apply drift only once it is significant. They round halves away from zero and clamp to the int64
 * range instead of wrapping.
 */
#include "pkg/sync/timefilter.h"

#include <cmath>
#include <limits>

namespace tessavox::sync {

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

// NaN maps to 0 and values beyond int64 clamp to the nearer end; -2^63 itself casts exactly, hence
// the strict < below.
std::int64_t roundToInt64(double v) {
  const double r = std::round(v);  // halves away from zero
  if (std::isnan(r)) return 0;
  if (r >= 0x1p63) return kMaxInt64;
  if (r < -0x1p63) return kMinInt64;
  return static_cast<std::int64_t>(r);
}

// a - b as an integer first, so that nearby large timestamps keep their
// precision; only an overflowing difference falls back to floating point.
double difference(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) return static_cast<double>(a) - static_cast<double>(b);
  return static_cast<double>(d);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t s = 0;
  // Overflow only happens when b pushes a past an end, so the sign of b picks the end to clamp to.
  if (__builtin_add_overflow(a, b, &s)) return b > 0 ? kMaxInt64 : kMinInt64;
  return s;
}

}  // namespace

TimeFilterSettings DefaultTimeFilterConfig() { return TimeFilterSettings{}; }

TimeFilter::TimeFilter(const TimeFilterSettings& settings)
    : processVariance_(settings.ProcessStdDev * settings.ProcessStdDev),
      driftProcessVariance_(settings.DriftProcessStdDev * settings.DriftProcessStdDev),
      forgetVarianceFactor_(settings.ForgetFactor * settings.ForgetFactor),
      adaptiveForgettingCutoff_(settings.AdaptiveCutoff),
      driftSignificanceThresholdSq_(settings.DriftSignificanceThreshold *
                                    settings.DriftSignificanceThreshold),
      maxErrorScale_(settings.MaxErrorScale <= 0 ? 1.0 : settings.MaxErrorScale),
      minSamples_(settings.MinSamples) {
  reset();
}

std::unique_ptr<TimeFilter> NewTimeFilter(const TimeFilterSettings& settings) {
  return std::make_unique<TimeFilter>(settings);
}

void TimeFilter::reset() {
  count_ = 0;
  offset_ = 0;
  drift_ = 0;
  // Infinite until the first measurement, so GetError reports INT64_MAX while nothing is known.
  offsetCovariance_ = std::numeric_limits<double>::infinity();
  offsetDriftCovariance_ = 0;
  driftCovariance_ = 0;
  lastUpdate_ = 0;
  useDrift_ = false;
}

void TimeFilter::Update(std::int64_t m, std::int64_t e, std::int64_t t) {
  std::lock_guard lock(mu_);
  // Measurements at or before the last accepted one are dropped; as lastUpdate_ starts at 0, a
  // first measurement needs t > 0.
  if (t <= lastUpdate_) return;
  const double dt = static_cast<double>(t - lastUpdate_);  // t > lastUpdate_ >= 0: no overflow
  lastUpdate_ = t;
  const double measurement = static_cast<double>(m);
  const double scaled = maxErrorScale_ * static_cast<double>(e);
  const double r = scaled * scaled;

  if (count_ == 0) {
    offset_ = measurement;
    offsetCovariance_ = r;
    drift_ = 0;
    count_ = 1;
    return;
  }
  // The second sample's drift is the slope between the two offsets, and its variance is that of a
  // difference of two measurements over dt². For example, e 500 at scale 0.5 gives r 62500, and
  // 5000→5010 over 10 s gives drift 1e-6 with variance 125000/1e14 = 1.25e-9.
  if (count_ == 1) {
    drift_ = (measurement - offset_) / dt;
    offset_ = measurement;
    driftCovariance_ = (offsetCovariance_ + r) / (dt * dt);
    offsetCovariance_ = r;
    count_ = 2;
    return;
  }

  // Prediction to t: offset moves by drift×dt, and the covariance becomes F P Fᵀ + Q with F = [[1,
  // dt], [0, 1]].
  const double x = offset_ + drift_ * dt;
  double poo = offsetCovariance_ + 2 * offsetDriftCovariance_ * dt + dt * dt * driftCovariance_ +
               processVariance_ * dt;
  double pod = offsetDriftCovariance_ + driftCovariance_ * dt;
  double pdd = driftCovariance_ + driftProcessVariance_ * dt;
  const double y = measurement - x;

  // count_ stops growing at minSamples_; only after that may a residual beyond AdaptiveCutoff×e
  // inflate the prediction by ForgetFactor², letting the estimate follow a jump.
  if (count_ < minSamples_) {
    ++count_;
  } else if (std::fabs(y) > adaptiveForgettingCutoff_ * static_cast<double>(e)) {
    poo *= forgetVarianceFactor_;
    pod *= forgetVarianceFactor_;
    pdd *= forgetVarianceFactor_;
  }

  const double s = r + poo;
  if (s == 0) {
    // An exact measurement of an exactly known offset: the gain is undefined,
    // so take the measurement as it is and keep the (finite) covariances.
    offset_ = x + y;
    offsetCovariance_ = poo;
    offsetDriftCovariance_ = pod;
    driftCovariance_ = pdd;
  } else {
    // Gain K = P Hᵀ / S with H = [1, 0]. For example, a predicted poo of 187500 with r 62500 gives
    // ko = 0.75 and an updated poo of 46875.
    const double inv = 1 / s;
    const double ko = poo * inv;
    const double kd = pod * inv;
    offset_ = x + ko * y;
    drift_ = drift_ + kd * y;
    driftCovariance_ = pdd - kd * pod;
    offsetDriftCovariance_ = pod - kd * poo;
    offsetCovariance_ = poo - ko * poo;
  }
  // Drift is applied to conversions only while |drift| exceeds DriftSignificanceThreshold standard
  // deviations of its own estimate.
  useDrift_ = drift_ * drift_ > driftSignificanceThresholdSq_ * driftCovariance_;
}

double TimeFilter::appliedDrift() const { return useDrift_ ? drift_ : 0.0; }

std::int64_t TimeFilter::ComputeServerTime(std::int64_t client) const {
  std::lock_guard lock(mu_);
  const double correction = offset_ + appliedDrift() * difference(client, lastUpdate_);
  return saturatingAdd(client, roundToInt64(correction));
}

std::int64_t TimeFilter::ComputeClientTime(std::int64_t server) const {
  std::lock_guard lock(mu_);
  const double d = appliedDrift();
  return roundToInt64(
      (static_cast<double>(server) - offset_ + d * static_cast<double>(lastUpdate_)) / (1 + d));
}

std::int64_t TimeFilter::GetError() const {
  std::lock_guard lock(mu_);
  const double v = std::sqrt(offsetCovariance_);
  if (!std::isfinite(v)) return kMaxInt64;
  return roundToInt64(v);
}

bool TimeFilter::Synced() const {
  std::lock_guard lock(mu_);
  return count_ > 0;
}

}  // namespace tessavox::sync
