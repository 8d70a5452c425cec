// Two player processes in sync on real sound: each click of the trial
// server's stream is heard from both at once and at its own server second
// (tests/sync_bed.h). The goals are loosened five times so that a loaded
// two-core machine stays within them; bench/sync_bench runs the same
// scenarios at full length against the goals themselves.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/sync_bed.h"

namespace tessavox::syncbed {
namespace {

using namespace std::chrono_literals;

constexpr Durations kShort{
    .together = 6s, .apart = 3s, .drift = 60s, .beforeStall = 2s, .afterStall = 7s, .start = 6s};
constexpr double kLoadAllowance = 5;

// The plain PCM run is a headless start already; the rest, once each.
std::vector<Scenario> ctestScenarios() {
  std::vector<Scenario> all = Scenarios(kShort);
  std::erase_if(all, [](const Scenario& s) { return s.name == "start"; });
  return all;
}

class SyncTest : public ::testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() {
    auto bed = SyncBed::Start();
    ASSERT_TRUE(bed) << bed.error().Message();
    bed_ = std::move(*bed);
  }
  static void TearDownTestSuite() { bed_.reset(); }
  void SetUp() override { ASSERT_NE(bed_, nullptr) << "the synchronization bed did not start"; }

  inline static std::unique_ptr<SyncBed> bed_;
};

// A sound server on a busy machine now and then shifts both players at once
// for a few seconds; a scenario gets three tries, as the other sound tests do.
constexpr int kTries = 3;

TEST_P(SyncTest, EveryClickPlaysAtItsServerSecondOnBothPlayers) {
  const Goals goals = Loosened(kGoals, kLoadAllowance);
  std::string failures;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    const auto report = bed_->Run(GetParam());
    ASSERT_TRUE(report) << report.error().Message();
    const std::vector<std::string> misses = Judge(*report, goals);
    if (misses.empty()) return;
    failures += fmt::format("try {}: {}\n", attempt, fmt::join(misses, "\n"));
    if (attempt == kTries) {
      ADD_FAILURE() << failures << Describe(*report, Measure(*report, goals))
                    << DescribeClicks(*report) << "player 1:\n"
                    << report->logTails[0] << "player 2:\n"
                    << report->logTails[1];
    } else {
      std::cerr << "try " << attempt << " of " << kTries << " missed: " << misses.front() << "\n";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SyncTest, ::testing::ValuesIn(ctestScenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessavox::syncbed
