/*
 * Tests the time filter through its public calls and, via TimeFilterPeer, its raw state. A worked
 * three-sample example pins the exact seeding and Kalman arithmetic. The other cases check that
 * stale measurements are ignored, how results round and saturate, when adaptive forgetting
 * applies, where the sample count stops, the exact-measurement branch, and that client-time
 * conversion inverts server-time conversion under drift. Table-driven cases build a fresh filter
 * per row so no state carries over.
 */
#include "pkg/sync/timefilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessavox::sync {

// Declared a friend by TimeFilter, so it can read private fields and plant an offset without going
// through Update.
struct TimeFilterPeer {
  struct State {
    std::int64_t lastUpdate;
    double offset, drift, poo, pod, pdd;
    bool useDrift;
    int count;
  };
  static State Get(const TimeFilter& f) {
    return {
        f.lastUpdate_,      f.offset_,   f.drift_, f.offsetCovariance_, f.offsetDriftCovariance_,
        f.driftCovariance_, f.useDrift_, f.count_};
  }
  // Touches no drift or covariance, and useDrift_ stays false on a fresh filter, so conversions
  // apply exactly this offset and the filter counts as synced.
  static void SetOffset(TimeFilter& f, double offset, std::int64_t lastUpdate) {
    f.offset_ = offset;
    f.lastUpdate_ = lastUpdate;
    f.count_ = 1;
  }
};

namespace {

// A large positive microsecond timestamp, still below 2^53 so doubles hold it exactly.
constexpr std::int64_t kT = 1'700'000'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using State = TimeFilterPeer::State;

TEST(TimeFilter, DefaultsAreTheDocumentedOnes) {
  const TimeFilterSettings s = DefaultTimeFilterConfig();
  EXPECT_EQ(s.ProcessStdDev, 0.0);
  EXPECT_EQ(s.DriftProcessStdDev, 1e-11);
  EXPECT_EQ(s.ForgetFactor, 2.0);
  EXPECT_EQ(s.AdaptiveCutoff, 3.0);
  EXPECT_EQ(s.MinSamples, 100);
  EXPECT_EQ(s.DriftSignificanceThreshold, 2.0);
  EXPECT_EQ(s.MaxErrorScale, 0.5);
}

TEST(TimeFilter, FreshFilterMapsTimesUnchanged) {
  const auto f = NewTimeFilter(DefaultTimeFilterConfig());
  EXPECT_FALSE(f->Synced());
  EXPECT_EQ(f->GetError(), kMax);
  // With offset 0 and drift unapplied both conversions are the identity, even at the int64 ends,
  // where the double arithmetic clamps back to the same value.
  for (const std::int64_t v : {std::int64_t{0}, kT, std::int64_t{-5}, kMax, kMin}) {
    EXPECT_EQ(f->ComputeServerTime(v), v);
    EXPECT_EQ(f->ComputeClientTime(v), v);
  }
}

// Three measurements 10 s apart with a steady 1 µs/s drift.
TEST(TimeFilter, WorkedExample) {
  const auto f = NewTimeFilter(DefaultTimeFilterConfig());

  f->Update(5000, 500, kT);
  State s = TimeFilterPeer::Get(*f);
  EXPECT_TRUE(f->Synced());
  EXPECT_EQ(s.offset, 5000);
  EXPECT_EQ(s.poo, 62500);
  EXPECT_EQ(f->GetError(), 250);
  EXPECT_EQ(s.count, 1);

  f->Update(5010, 500, kT + 10'000'000);
  s = TimeFilterPeer::Get(*f);
  EXPECT_EQ(s.offset, 5010);
  EXPECT_DOUBLE_EQ(s.drift, 1e-6);
  EXPECT_DOUBLE_EQ(s.pdd, 1.25e-9);
  EXPECT_EQ(s.poo, 62500);
  EXPECT_EQ(s.pod, 0);
  EXPECT_EQ(f->GetError(), 250);
  EXPECT_FALSE(s.useDrift);
  EXPECT_EQ(s.count, 2);

  // The third sample runs the filter proper: predicted offset 5020, poo 62500 + 1e14×1.25e-9 =
  // 187500, pod 0.0125. Gain 0.75 then leaves poo 46875, pod 0.003125 and pdd 6.25001e-10, and
  // sqrt(46875) ≈ 216.5 rounds to 217.
  f->Update(5020, 500, kT + 20'000'000);
  s = TimeFilterPeer::Get(*f);
  EXPECT_DOUBLE_EQ(s.offset, 5020);
  EXPECT_DOUBLE_EQ(s.poo, 46875);
  EXPECT_DOUBLE_EQ(s.pod, 0.003125);
  EXPECT_NEAR(s.pdd, 6.25001e-10, 1e-20);
  EXPECT_EQ(f->GetError(), 217);
  EXPECT_FALSE(s.useDrift);  // 1e-12 is not above 4 × 6.25001e-10
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.lastUpdate, kT + 20'000'000);
}

TEST(TimeFilter, MeasurementsNotAfterTheLastOneChangeNothing) {
  const auto f = NewTimeFilter(DefaultTimeFilterConfig());
  f->Update(7, 10, 0);  // not after the initial lastUpdate of 0
  EXPECT_FALSE(f->Synced());

  f->Update(5000, 500, kT);
  f->Update(6000, 100, kT + 10'000'000);
  const State before = TimeFilterPeer::Get(*f);
  // The same time as the last accepted one, then an earlier time: both are dropped.
  f->Update(9000, 50, kT + 10'000'000);
  f->Update(9000, 50, kT + 5);
  const State after = TimeFilterPeer::Get(*f);
  EXPECT_EQ(after.count, before.count);
  EXPECT_EQ(after.offset, before.offset);
  EXPECT_EQ(after.drift, before.drift);
  EXPECT_EQ(after.poo, before.poo);
  EXPECT_EQ(after.pdd, before.pdd);
  EXPECT_EQ(after.lastUpdate, before.lastUpdate);
}

// GetError after one measurement is round(|scale × e|): halves round away
// from zero, and a scale of 0 or below counts as 1.
TEST(TimeFilter, ErrorRoundingAndScale) {
  struct Case {
    double scale;
    std::int64_t e;
    std::int64_t want;
  };
  const Case cases[] = {
      {0.5, 5, 3},      // 2.5
      {0.49998, 5, 2},  // 2.4999
      {0.5, -5, 3},     // sign of the bound does not matter
      {0.5, 3, 2},      // 1.5
      {0.5, 1, 1},      // 0.5
      {0.0, 7, 7},      // stored as 1.0
      {-2.0, 7, 7},     // stored as 1.0
      {0.5, 0, 0},
  };
  for (const Case& c : cases) {
    TimeFilterSettings settings = DefaultTimeFilterConfig();
    settings.MaxErrorScale = c.scale;
    const auto f = NewTimeFilter(settings);
    f->Update(0, c.e, kT);
    EXPECT_EQ(f->GetError(), c.want) << "scale " << c.scale << " e " << c.e;
  }
}

TEST(TimeFilter, ConversionsRoundHalvesAwayFromZero) {
  struct Case {
    double offset;
    std::int64_t serverOf1000;
    std::int64_t clientOf1000;
  };
  // Server time is 1000 + round(offset) and client time is round(1000 − offset), with no drift
  // applied.
  const Case cases[] = {
      {2.5, 1003, 998},   // client: round(997.5) = 998
      {-2.5, 997, 1003},  // client: round(1002.5) = 1003
      {2.4999, 1002, 998},
      {-0.5, 999, 1001},
  };
  for (const Case& c : cases) {
    const auto f = NewTimeFilter(DefaultTimeFilterConfig());
    TimeFilterPeer::SetOffset(*f, c.offset, 10);
    EXPECT_EQ(f->ComputeServerTime(1000), c.serverOf1000) << c.offset;
    EXPECT_EQ(f->ComputeClientTime(1000), c.clientOf1000) << c.offset;
  }
}

TEST(TimeFilter, ConversionsSaturateInsteadOfOverflowing) {
  const auto f = NewTimeFilter(DefaultTimeFilterConfig());
  // With offset 1e6, adding it to kMax − 10 overflows and clamps, while from kMin it fits.
  TimeFilterPeer::SetOffset(*f, 1e6, kT);
  EXPECT_EQ(f->ComputeServerTime(kMax - 10), kMax);
  EXPECT_EQ(f->ComputeServerTime(kMin), kMin + 1'000'000);
  TimeFilterPeer::SetOffset(*f, -1e6, kT);
  EXPECT_EQ(f->ComputeServerTime(kMin + 10), kMin);
  // (2^63 + 1e6) in double lies above the int64 range, so client time clamps to kMax.
  EXPECT_EQ(f->ComputeClientTime(kMax), kMax);
}

// Outliers inflate the predicted covariances only once count has reached
// MinSamples and only when the residual exceeds the cutoff strictly. A twin
// filter whose ForgetFactor is 1 never forgets; comparing with it shows
// whether forgetting applied.
TEST(TimeFilter, AdaptiveForgetting) {
  struct Case {
    const char* name;
    std::uint8_t minSamples;
    int outlierIndex;  // 1-based index of the outlying measurement
    std::int64_t outlier;
    bool forgets;
  };
  constexpr std::int64_t kE = 100;  // cutoff × e = 300
  // With MinSamples 3 and the outlier third, that update finds count 2 below 3 and only counts; as
  // fourth, it finds count 3 and forgets. With MinSamples 0 the third update already forgets.
  const Case cases[] = {
      {"residual equal to the cutoff", 2, 3, 300, false},
      {"residual just above the cutoff", 2, 3, 301, true},
      {"negative residual above the cutoff", 2, 3, -301, true},
      {"count still below MinSamples", 3, 3, 301, false},
      {"count has reached MinSamples", 3, 4, 301, true},
      {"MinSamples 0 forgets from the third", 0, 3, 301, true},
      {"defaults: the 100th cannot forget", 100, 100, 5000, false},
      {"defaults: the 101st can", 100, 101, 5000, true},
  };
  for (const Case& c : cases) {
    TimeFilterSettings settings = DefaultTimeFilterConfig();
    settings.MinSamples = c.minSamples;
    TimeFilterSettings twinSettings = settings;
    twinSettings.ForgetFactor = 1.0;
    TimeFilter f(settings);
    TimeFilter twin(twinSettings);
    for (int i = 1; i <= c.outlierIndex; ++i) {
      // Offsets of 0 keep the prediction at exactly 0, so the residual is
      // the outlier itself.
      const std::int64_t m = i == c.outlierIndex ? c.outlier : 0;
      f.Update(m, kE, kT + i * 1'000'000);
      twin.Update(m, kE, kT + i * 1'000'000);
    }
    const State a = TimeFilterPeer::Get(f);
    const State b = TimeFilterPeer::Get(twin);
    // Forgetting changes the predicted covariance and so the gain, which is why both poo and
    // offset differ from the twin's exactly when it applied.
    EXPECT_EQ(a.poo != b.poo, c.forgets) << c.name;
    EXPECT_EQ(a.offset != b.offset, c.forgets) << c.name;
  }
}

TEST(TimeFilter, ForgettingInflatesThePredictionByTheFactorSquared) {
  TimeFilterSettings settings = DefaultTimeFilterConfig();
  settings.MinSamples = 2;
  TimeFilter f(settings);
  // R = 2500; after two: Poo 2500, Pdd 5e-9; predicted Poo 7500, inflated to
  // 30000; updated Poo = 30000 × 2500 / 32500.
  f.Update(0, 100, kT + 1'000'000);
  f.Update(0, 100, kT + 2'000'000);
  f.Update(301, 100, kT + 3'000'000);
  EXPECT_NEAR(TimeFilterPeer::Get(f).poo, 30000.0 * 2500 / 32500, 1e-9);
  // sqrt(30000 × 2500 / 32500) ≈ 48.04.
  EXPECT_EQ(f.GetError(), 48);
}

TEST(TimeFilter, CountStopsAtMinSamples) {
  const auto f = NewTimeFilter(DefaultTimeFilterConfig());
  for (int i = 1; i <= 300; ++i) f->Update(1000, 500, kT + i * 10'000'000LL);
  // Default MinSamples caps the count at 100; with MinSamples 1 the second sample still sets count
  // to 2, and it stays there.
  EXPECT_EQ(TimeFilterPeer::Get(*f).count, 100);

  TimeFilterSettings settings = DefaultTimeFilterConfig();
  settings.MinSamples = 1;
  TimeFilter low(settings);
  for (int i = 1; i <= 10; ++i) low.Update(1000, 500, kT + i * 10'000'000LL);
  EXPECT_EQ(TimeFilterPeer::Get(low).count, 2);
}

// Error bounds of 0 make R and the predicted offset variance 0, so S is 0:
// the measurement is taken as exact and the state stays finite.
TEST(TimeFilter, ExactMeasurementsKeepTheStateFinite) {
  const auto f = NewTimeFilter(DefaultTimeFilterConfig());
  f->Update(1000, 0, kT);
  f->Update(1010, 0, kT + 10'000'000);
  // Predicted poo and r are both 0, so S = 0: the offset takes 1030 as measured while drift stays
  // 1e-6.
  f->Update(1030, 0, kT + 20'000'000);
  State s = TimeFilterPeer::Get(*f);
  EXPECT_EQ(s.offset, 1030);
  EXPECT_DOUBLE_EQ(s.drift, 1e-6);
  for (const double v : {s.offset, s.drift, s.poo, s.pod, s.pdd}) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(f->GetError(), 0);
  // pdd is now 1e-15 from drift process noise, so drift² 1e-12 beats 4×1e-15 and drift is applied;
  // at lastUpdate_ itself it adds nothing.
  EXPECT_EQ(f->ComputeServerTime(kT + 20'000'000), kT + 20'000'000 + 1030);

  // A later measurement with a real error bound goes through the gain.
  f->Update(1050, 400, kT + 30'000'000);
  s = TimeFilterPeer::Get(*f);
  for (const double v : {s.offset, s.drift, s.poo, s.pod, s.pdd}) EXPECT_TRUE(std::isfinite(v));
  EXPECT_NEAR(s.offset, 1040, 20);
  EXPECT_LT(f->GetError(), 200);
}

TEST(TimeFilter, ClientTimeInvertsServerTimeWithDrift) {
  const auto f = NewTimeFilter(DefaultTimeFilterConfig());
  // 100 ppm drift measured precisely enough to be significant.
  for (int i = 0; i < 20; ++i) {
    const std::int64_t t = kT + i * 10'000'000LL;
    // 1000 µs more offset every 10 s is a drift of 1e-4; an error bound of 100 gives r = 2500.
    f->Update(3'000'000 + i * 1000, 100, t);
  }
  const State s = TimeFilterPeer::Get(*f);
  ASSERT_TRUE(s.useDrift);
  EXPECT_NEAR(s.drift, 1e-4, 1e-6);
  for (const std::int64_t c : {kT, kT + 123'456'789, kT + 500'000'000}) {
    const std::int64_t server = f->ComputeServerTime(c);
    // Each direction rounds once, so the round trip stays within 1 µs.
    EXPECT_NEAR(static_cast<double>(f->ComputeClientTime(server)), static_cast<double>(c), 1.0);
  }
}

}  // namespace
}  // namespace tessavox::sync
