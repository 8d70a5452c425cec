// The synchronization bed (tests/sync_bed.h) at the goals' own lengths: two
// players on PCM 16-bit and on FLAC 24-bit, started together and apart,
// against a server clock 100 ppm fast and 100 ppm slow, through a 200 ms
// stall of one of them, a stop of its sound server thread for 60 and 100 ms,
// an underrun of its ring, on two cores shared with busy loops, and a run of
// stream starts headless and with the dashboard. Prints the figures of each
// run (discontinuities and silent blocks in each player's tone, |p2 - p1|,
// lateness over the whole run and from 30 s after the start on, what the
// players logged of ring stalls, late drops and hard resyncs), the machine's
// load average, and what misses the goals:
//
//   no discontinuity after a player's first 10 s, no silent 10 ms block,
//   |p2 - p1| p95 <= 0.2 ms and max <= 0.5 ms, every click within ±0.5 ms of
//   its server second (against a drifting server clock: from 30 s on, once
//   the clock filter has learnt the drift), within ±0.5 ms from 1 s after a
//   stall on, and no ring stall, late drop or hard resync but in a stall.
//
// Durations are options, so that it can be run short:
//   sync_bench --together-s 20 --drift-s 60 --only drift

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/base/flags.h"
#include "tests/sync_bed.h"

using namespace tessavox;

namespace {

// Measured with every figure: the machine is shared.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  file >> one >> five >> fifteen;
  return fmt::format("load average {:.2f}, {:.2f}, {:.2f}", one, five, fifteen);
}

// What a row of runs of a start logged, both players together.
class StartTally {
 public:
  void Add(const syncbed::Report& report, bool metGoals) {
    ++runs_;
    met_ += metGoals ? 1 : 0;
    for (const auto& log : report.logCounts) {
      stalls_ += log.ringStalls;
      lateDrops_ += log.lateDrops;
      resyncs_ += log.hardResyncs;
    }
  }
  std::string Describe(const std::string& name) const {
    return fmt::format(
        "{}: {} runs (2 players each): {} ring stalls, {} late drops, {} hard resyncs logged; {} "
        "runs met every goal",
        name, runs_, stalls_, lateDrops_, resyncs_, met_);
  }

 private:
  int runs_ = 0, met_ = 0;
  size_t stalls_ = 0, lateDrops_ = 0, resyncs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags;
  const int32_t* together = flags.Int("together-s", 120, "seconds both players play in each run");
  const int32_t* apart = flags.Int("apart-s", 30, "seconds between the starts in the apart run");
  const int32_t* drift = flags.Int("drift-s", 300, "seconds of the run with the drifting clock");
  const int32_t* beforeStall = flags.Int("before-stall-s", 10, "seconds played before the stall");
  const int32_t* afterStall = flags.Int("after-stall-s", 20, "seconds played after the stall");
  const int32_t* start = flags.Int("start-s", 8, "seconds of each run of a stream start");
  const int32_t* starts = flags.Int("starts", 20, "runs of a stream start, each mode");
  const std::string* only =
      flags.Text("only", "",
                 "run only this scenario (pcm, flac, apart, drift, slowdrift, "
                 "stall, audiostall60, audiostall100, underrun, busy, start, "
                 "dashboardstart)");
  const bool* clicks = flags.Bool("clicks", "also print every click's lateness");
  const bool* logs = flags.Bool("logs", "also print the players' last log lines");
  const std::string* player =
      flags.Text("player", "", "the tessavox-player program to measure (the build's own)");
  if (const auto status = base::ParseCommandLine(flags, std::span(argv, argc), std::cerr)) {
    return *status;
  }
  using std::chrono::seconds;
  const syncbed::Durations durations{.together = seconds(*together),
                                     .apart = seconds(*apart),
                                     .drift = seconds(*drift),
                                     .beforeStall = seconds(*beforeStall),
                                     .afterStall = seconds(*afterStall),
                                     .slowDrift = seconds(*drift),
                                     .start = seconds(*start)};

  auto bed = syncbed::SyncBed::Start(*player);
  if (!bed) {
    fmt::print(stderr, "sync_bench: {}\n", bed.error());
    return 1;
  }
  int status = 0;
  bool ran = false;
  for (const syncbed::Scenario& scenario : syncbed::Scenarios(durations)) {
    if (!only->empty() && scenario.name != *only) continue;
    ran = true;
    const bool isStart = scenario.name.ends_with("start");
    const int runs = isStart ? *starts : 1;
    StartTally tally;
    for (int run = 1; run <= runs; ++run) {
      const auto report = (*bed)->Run(scenario);
      if (!report) {
        fmt::print(stderr, "sync_bench: {}: {}\n", scenario.name, report.error());
        status = 1;
        continue;
      }
      if (runs > 1) fmt::print("run {} of {}: ", run, runs);
      fmt::print("{}  {}\n", syncbed::Describe(*report, syncbed::Measure(*report, syncbed::kGoals)),
                 loadAverage());
      if (*clicks) fmt::print("{}", syncbed::DescribeClicks(*report));
      for (size_t p = 0; *logs && p < report->logTails.size(); ++p) {
        fmt::print("  player {} log:\n{}", p + 1, report->logTails[p]);
      }
      const auto misses = syncbed::Judge(*report, syncbed::kGoals);
      if (misses.empty()) fmt::print("  meets the goals\n");
      for (const auto& miss : misses) fmt::print("  misses: {}\n", miss);
      tally.Add(*report, misses.empty());
      std::fflush(stdout);
    }
    if (isStart) fmt::print("{}\n", tally.Describe(scenario.name));
  }
  if (!ran) {
    fmt::print(stderr, "sync_bench: no scenario named {}\n", *only);
    return 2;
  }
  return status;
}
