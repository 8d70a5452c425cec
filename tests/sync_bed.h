#pragma once

// The synchronization bed: two players, each a tessavox-player process as a
// room would run it, play one trial server's stream with a click on every
// whole server second. A private PulseAudio mixes them into one stereo null
// sink, player 1 on the left and player 2 on the right (each plays into a
// mono remap sink of that channel), and the sink's monitor is recorded with
// the sound server's own clock readings beside it.
//
// Two clicks of the same second are compared sample by sample in the
// recording, whatever its timing. Each click is also put on the wall clock
// through PulseAudio's reported stream time; the trial server's clock is the
// wall clock plus its offset and drift, so the click's own second maps to the
// wall clock too, and the difference is how late it played. Both players read
// the same wall clock on this machine.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/base/error.h"
#include "tests/sync_analysis.h"

namespace tessavox::syncbed {

using Millis = std::chrono::milliseconds;

struct Scenario {
  std::string name;
  std::string codec = "pcm";
  int bitDepth = 16;
  double driftPpm = 0;  // of the server clock against the wall clock
  Millis secondStartsAfter{0};
  Millis together{0};  // both play this long once the second has started
  // Player 1 is stopped this long into `together`, for `stall`: the whole
  // process (SIGSTOP), or only its thread named `stallThread` (ptrace), so
  // that the rest of it runs on.
  Millis stallAt{0};
  Millis stall{0};
  std::string stallThread{};
  // Both players share two cores, each of which also runs a busy loop.
  bool busyCores = false;
  // The players draw their dashboard on a terminal instead of --no-tui.
  bool dashboard = false;

  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

// How long each kind of run lasts.
struct Durations {
  Millis together;     // the plain runs
  Millis apart;        // between the two starts
  Millis drift;        // the run against a drifting server clock
  Millis beforeStall;  // both playing, before player 1 stalls
  Millis afterStall;
  // The run against a server clock that runs slow; none when zero.
  Millis slowDrift{0};
  // Each run of a stream start, headless and with the dashboard; none when
  // zero.
  Millis start{0};
};

// Two players on PCM 16-bit and on FLAC 24-bit, started together and apart,
// against a server clock 100 ppm fast (and slow, when asked for), through a
// 200 ms stall of player 1, its sound server thread stopped for 60 ms and for
// 100 ms, an underrun of its ring and of its sound server, and on two cores
// shared with busy loops; and short runs of a start (when asked for).
std::vector<Scenario> Scenarios(const Durations& d);

struct Goals {
  double differenceP95Ms;  // |player 2 - player 1|
  double differenceMaxMs;
  double latenessMs;  // every click within ± this of its second
  // After a stall, every click this long after the resume is within the
  // lateness bound.
  double recoveryS;
  // Steps in a player's tone that a sine does not make (each one a click on
  // a sustained tone), after its first 10 s.
  size_t discontinuities;
};
inline constexpr Goals kGoals{0.2, 0.5, 0.5, 1, 0};
// The bounds of time times `factor`, the counts as they are.
Goals Loosened(const Goals& goals, double factor);

// What a run recorded.
struct Report {
  Scenario scenario;
  std::array<std::vector<Click>, 2> clicks;  // per player
  // Wall-clock microseconds of each discontinuity in a player's tone.
  std::array<std::vector<double>, 2> discontinuities;
  // Wall-clock microseconds of the stall's stop and resume, for stall runs.
  std::optional<std::pair<int64_t, int64_t>> stall;
  std::array<int64_t, 2> startedUs{};  // wall-clock microseconds of each start
  // The recording's 10 ms windows of a player's channel without its tone,
  // between its first and its last second: wall-clock microseconds of each.
  std::array<std::vector<double>, 2> silentBlocks;
  double timelineJitterUs = 0;
  std::array<std::string, 2> logTails;  // the players' last lines
  // What each player's log told of trouble.
  struct LogCounts {
    size_t ringStalls = 0;  // "ring buffer stalled"
    size_t lateDrops = 0;   // "Dropped late buffer"
    size_t hardResyncs = 0;
  };
  std::array<LogCounts, 2> logCounts;
};

// The clock filter learns a drift from its third measurement, 20 s into a
// stream; lateness is also told from this long after each player's start.
inline constexpr std::chrono::seconds kSettled{30};

// The figures of a run, measured against one lateness bound.
struct Figures {
  struct Player {
    size_t clicks = 0;
    double latenessMinMs = 0, latenessMaxMs = 0;
    // The clicks from kSettled after the player's start on; none before it.
    size_t settledClicks = 0;
    double settledMinMs = 0, settledMaxMs = 0;
    size_t silentBlocks = 0;
    double trendMsPerMinute = 0;
    size_t discontinuities = 0;
  };
  size_t pairs = 0;  // seconds that both players clicked
  double differenceP95Ms = 0, differenceMaxMs = 0;
  std::array<Player, 2> players;
  // Stall runs: from the resume to the first click of player 1 after which
  // every click is within the bound; none when it never gets there.
  std::optional<double> recoveryS;
  // Stall runs: player 1's largest |lateness| of the clicks from the allowed
  // recovery (recoveryAllowedS after the resume) on; none without such a click.
  std::optional<double> afterRecoveryMs;
  double recoveryAllowedS = 0;
};
// Clicks of the stalled player between the stop and the end of the allowed
// recovery are left out of everything but the recovery. Against a drifting
// server clock the lateness bound holds from kSettled on; the figures of the
// whole run are told beside it.
Figures Measure(const Report& report, const Goals& goals);

// What misses the goals, one sentence each; empty when the run meets them all.
std::vector<std::string> Judge(const Report& report, const Goals& goals);
std::string Describe(const Report& report, const Figures& figures);
// Every click's lateness, per player, in order.
std::string DescribeClicks(const Report& report);

class SyncBed {
 public:
  // A private PulseAudio with the mix and the two room sinks on it. The
  // players run `playerPath`, by default the build's tessavox-player.
  static base::Result<std::unique_ptr<SyncBed>> Start(std::string playerPath = "");
  base::Result<Report> Run(const Scenario& scenario);

 private:
  SyncBed(std::unique_ptr<device::testbeds::PulseServer> pulse, std::string playerPath)
      : pulse_(std::move(pulse)), playerPath_(std::move(playerPath)) {}
  std::unique_ptr<device::testbeds::PulseServer> pulse_;
  std::string playerPath_;
};

}  // namespace tessavox::syncbed
