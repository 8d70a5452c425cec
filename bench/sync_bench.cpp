// The synchronization bed (tests/sync_bed.h) at the goals' own lengths: two
// players on PCM 16-bit and on FLAC 24-bit, started together and apart,
// against a server clock 100 ppm fast and 100 ppm slow, and through a 200 ms
// stall of one of them. Prints the figures of each run (discontinuities in
// each player's tone, |p2 - p1|, lateness) and what misses the goals:
//
//   no discontinuity after a player's first 10 s, |p2 - p1| p95 <= 0.2 ms and
//   max <= 0.5 ms, every click within ±0.5 ms of its server second, back
//   within ±0.5 ms within 5 s of a stall.
//
// Durations are options, so that it can be run short:
//   sync_bench --together-s 20 --drift-s 60 --only drift

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/base/flags.h"
#include "tests/sync_bed.h"

using namespace tessavox;

int main(int argc, char** argv) {
  base::FlagSet flags;
  const int32_t* together = flags.Int("together-s", 120, "seconds both players play in each run");
  const int32_t* apart = flags.Int("apart-s", 30, "seconds between the starts in the apart run");
  const int32_t* drift = flags.Int("drift-s", 300, "seconds of the run with the drifting clock");
  const int32_t* beforeStall = flags.Int("before-stall-s", 10, "seconds played before the stall");
  const int32_t* afterStall = flags.Int("after-stall-s", 20, "seconds played after the stall");
  const std::string* only =
      flags.Text("only", "", "run only this scenario (pcm, flac, apart, drift, slowdrift, stall)");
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
                                     .slowDrift = seconds(*drift)};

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
    const auto report = (*bed)->Run(scenario);
    if (!report) {
      fmt::print(stderr, "sync_bench: {}: {}\n", scenario.name, report.error());
      status = 1;
      continue;
    }
    fmt::print("{}", syncbed::Describe(*report, syncbed::Measure(*report, syncbed::kGoals)));
    if (*clicks) fmt::print("{}", syncbed::DescribeClicks(*report));
    for (size_t p = 0; *logs && p < report->logTails.size(); ++p) {
      fmt::print("  player {} log:\n{}", p + 1, report->logTails[p]);
    }
    const auto misses = syncbed::Judge(*report, syncbed::kGoals);
    if (misses.empty()) fmt::print("  meets the goals\n");
    for (const auto& miss : misses) fmt::print("  misses: {}\n", miss);
    std::fflush(stdout);
  }
  if (!ran) {
    fmt::print(stderr, "sync_bench: no scenario named {}\n", *only);
    return 2;
  }
  return status;
}
