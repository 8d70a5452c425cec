/*
 * Runs two players against a trial server and measures how closely their ticking tones line up.
 * Start loads a null two-channel mix sink on a private sound server, plus one mono remap sink per
 * room that lands on the mix's left or right channel. Run then records the mix's monitor, starts
 * the trial server and both players, and may stall player 1 (the whole process, or one thread
 * through ptrace). It then turns the recording into clicks, tone discontinuities and silent
 * stretches, timed on the wall clock through a Timeline built from the capture's readings. Measure
 * reduces the Report to Figures, Judge checks them against Goals, and Describe and DescribeClicks
 * write them out.
 */
#include "tests/sync_bed.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/audio/device/testing/process.h"
#include "pkg/base/testing/patience.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox::syncbed {

namespace {

using device::testbeds::Child;
using device::testbeds::ChildOptions;
using device::testbeds::TempDir;
using namespace std::chrono_literals;

// The capture records this sink's monitor, so its two float channels hold everything the rooms
// play.
constexpr std::string_view kMixSink = "tessavox_mix";
// Room i plays into kRoomSinks[i], which is remapped onto channel kRoomChannels[i] of the mix:
// recording channel 0 is player 1 and channel 1 is player 2, the order Run relies on when it fills
// report.clicks.
constexpr std::array<std::string_view, 2> kRoomSinks = {"tessavox_room1", "tessavox_room2"};
constexpr std::array<std::string_view, 2> kRoomChannels = {"front-left", "front-right"};
// Frames are turned into milliseconds with this rate (48 frames per ms), and it is passed to the
// capture and the trial server; the mix sink is loaded with the same rate written out literally.
constexpr uint32_t kRate = 48000;
// The trial server's tone level, and the base of the silence floor in findSilentBlocks.
constexpr double kToneAmplitude = 0.25;
// Far above the tone, below a click that a resampler has spread over two
// frames.
constexpr float kClickThreshold = 0.45f;
// The server clock is not the wall clock: the players have to find out.
constexpr int64_t kClockOffsetMs = 12'345;
// How long the whole player 1 process is held in the "stall" scenario.
constexpr Millis kStall = 200ms;
// How long player 1's tv-engine thread is held in the "underrun" scenario.
constexpr Millis kUnderrun = 300ms;
constexpr auto kPatience = tessavox::testing::kPatience;

using WallClock = std::chrono::system_clock;

// Stall bounds and player start times are taken on this clock, and Measure compares them with the
// clicks' wallUs.
int64_t wallMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now().time_since_epoch())
      .count();
}

// After the insert, args[2] is the module name, which is what a failure names.
base::Status loadModule(std::vector<std::string> args) {
  args.insert(args.begin(), {"pactl", "load-module"});
  if (auto out = device::testbeds::RunProgram(args, kPatience); !out) {
    return base::Fail(fmt::format("load {}", args[2]), out.error());
  }
  return {};
}

// Splits on '\n' without copying; a trailing newline adds no empty line at the end, and empty text
// gives none. E.g. "a\nb\n" gives "a" and "b": at goes 0, 2, then 4, where the loop stops.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The player's last lines but its level meter's, which come ten a second.
std::string lastLines(std::string_view text, size_t count) {
  // Meter lines are dropped first, so the count applies to the other lines.
  std::vector<std::string_view> lines;
  for (const std::string_view line : splitLines(text)) {
    if (line.find(" METER ") == std::string_view::npos) lines.push_back(line);
  }
  std::string out;
  // Starts count lines from the end, or at 0 when there are no more than count lines.
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    out += fmt::format("{}\n", lines[i]);
  }
  return out;
}

constexpr std::string_view kReading = "chunk ";

// The capture's "chunk FIRST FRAMES WALL_US STREAM_US" lines.
std::vector<Timeline::Reading> readings(std::string_view output) {
  std::vector<Timeline::Reading> out;
  for (std::string_view line : splitLines(output)) {
    if (!line.starts_with(kReading)) continue;
    line.remove_prefix(kReading.size());
    // FIRST and FRAMES are parsed only to step past them; just WALL_US and STREAM_US are kept.
    int64_t fields[4] = {};
    const char* p = line.data();
    const char* last = line.data() + line.size();
    bool ok = true;
    for (int64_t& field : fields) {
      while (p < last && *p == ' ') ++p;
      const auto [next, ec] = std::from_chars(p, last, field);
      // Once one field fails, ok stays false, and a failed from_chars leaves p where it was.
      ok = ok && ec == std::errc();
      p = next;
    }
    // A line with fewer than four numbers, or with text where a number should be, adds no reading.
    if (ok) out.push_back({.streamUs = fields[3], .wallUs = fields[2]});
  }
  return out;
}

// What the capture said besides its readings.
std::string withoutReadings(std::string_view output) {
  std::string out;
  for (const std::string_view line : splitLines(output)) {
    if (!line.starts_with(kReading)) out += fmt::format("{}\n", line);
  }
  return out;
}

// How a room's player runs.
struct RoomOptions {
  std::string cpus{};  // pinned on these cores (taskset's list) unless empty
  bool dashboard = false;
};

// Wraps a word for sh in single quotes and writes each quote inside it as '\'' (close, escaped
// quote, reopen), so "it's" becomes 'it'\''s'.
std::string shellQuoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A line holding more than one of the phrases counts toward each of them.
Report::LogCounts countTrouble(std::string_view log) {
  Report::LogCounts counts;
  for (const std::string_view line : splitLines(log)) {
    if (line.find("ring buffer stalled") != std::string_view::npos) ++counts.ringStalls;
    if (line.find("Dropped late buffer") != std::string_view::npos) ++counts.lateDrops;
    if (line.find("Audio sync: hard resync") != std::string_view::npos) ++counts.hardResyncs;
  }
  return counts;
}

// One room: a player process with a home and configuration of its own,
// playing into its room's sink.
class Room {
 public:
  // Builds the player's command line and environment; with the dashboard it runs under script,
  // otherwise directly. Index 0 gives room1 and the first room sink.
  static base::Result<std::unique_ptr<Room>> Start(const std::string& program, int index,
                                                   const std::string& server, const TempDir& dir,
                                                   const RoomOptions& how) {
    const std::string name = fmt::format("room{}", index + 1);
    const std::string home = dir.File(name);
    const std::string config = dir.File(name + ".yaml");
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) return base::Fail(fmt::format("create {}: {}", home, ec.message()));
    // The config file holds only the room's name; a failed open or write ends the start.
    if (!(std::ofstream(config) << fmt::format("name: Room {}\n", index + 1))) {
      return base::Fail(fmt::format("write {}", config));
    }
    std::vector<std::string> player = {program};
    if (!how.dashboard) player.emplace_back("--no-tui");
    const std::string logPath = dir.File(name + ".log");
    const std::pair<std::string, std::string> settings[] = {
        {"--server", server},
        {"--audio-device", std::string(kRoomSinks[index])},
        {"--client-id", "sync-" + name},
        {"--config", config},
        {"--log-file", logPath},
    };
    // Each option and its value go in as two separate words.
    for (const auto& [option, value] : settings) player.insert(player.end(), {option, value});
    // taskset goes in front of the player, before any script wrapping, so under the dashboard
    // script runs taskset, which runs the player.
    if (!how.cpus.empty()) player.insert(player.begin(), {"taskset", "-c", how.cpus});
    ChildOptions options;
    // A separate HOME and config directory per room keeps the two players from sharing files under
    // them.
    options.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
    if (how.dashboard) {
      // script gives it a terminal, passes SIGTERM on and ends with its status;
      // what the dashboard draws is read (and dropped) through the pipe.
      std::string command;
      // Each word is quoted, so spaces in paths or values survive the shell that script hands the
      // command to.
      for (const std::string& word : player) command += shellQuoted(word) + " ";
      options.argv = {"script",    "--quiet", "--flush",  "--return",
                      "--command", command,   "/dev/null"};
      options.env.emplace_back("TERM", "xterm-256color");
    } else {
      options.argv = std::move(player);
    }
    auto child = Child::Start(std::move(options));
    if (!child) return base::Fail(fmt::format("start player {}", index + 1), child.error());
    // The constructor is private; Start is the only way to get a Room.
    return std::unique_ptr<Room>(new Room(std::move(*child), logPath, how.dashboard));
  }

  // stallPlayer uses this to pause and resume the whole process.
  Child& process() { return *child_; }

  // The player's own process: under script, the one child of it.
  base::Result<pid_t> playerPid() const {
    // Without the dashboard, the child is the player itself.
    if (!dashboard_) return child_->pid();
    // The children file of script's main thread lists the pids it started; the first one is taken.
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", child_->pid()));
    pid_t pid = 0;
    if (!(children >> pid)) return base::Fail("the dashboard's terminal runs no player");
    return pid;
  }

  // Stops the player in order; its last lines and what its log told.
  base::Result<std::pair<std::string, Report::LogCounts>> Finish() {
    // The log is read and the tail built before the status is checked, so a failed player's error
    // carries its last lines.
    const auto status = child_->Stop(kPatience);
    // The pipe has to be drained to its end either way.
    const std::string output = child_->CollectOutput();
    std::ifstream file(logPath_);
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Under the dashboard the pipe carries terminal drawing, so the tail comes from the log file
    // instead.
    std::string tail = lastLines(dashboard_ ? std::string_view(log) : output, 30);
    // A failed Stop returns its own error, without the tail.
    if (!status) return base::Fail(status.error());
    if (*status != 0) {
      return base::Fail(fmt::format("player ended with status {}:\n{}", *status, tail));
    }
    return std::pair{std::move(tail), countTrouble(log)};
  }

 private:
  // Takes ownership of the started child; logPath is read again in Finish.
  Room(std::unique_ptr<Child> child, std::string logPath, bool dashboard)
      : child_(std::move(child)), logPath_(std::move(logPath)), dashboard_(dashboard) {}
  std::unique_ptr<Child> child_;
  std::string logPath_;
  bool dashboard_;
};

// The thread of process `pid` named `name`.
base::Result<pid_t> threadNamed(pid_t pid, std::string_view name) {
  std::error_code ec;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return std::stoi(entry.path().filename());
  }
  // With an error code given, a directory that cannot be listed gives an empty loop and sets ec,
  // which is reported here.
  if (ec) return base::Fail(fmt::format("list {}: {}", tasks, ec.message()));
  return base::Fail(fmt::format("process {} has no thread named {}", pid, name));
}

// Reads errno when called, so it has to come right after the failing call; stopThread calls it
// before detach for that reason.
base::Status sysFail(std::string_view what) {
  return base::Fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Stops one thread of another process for `length` while the rest of it
// runs on; the wall-clock microseconds of the stop and the resume.
base::Result<std::pair<int64_t, int64_t>> stopThread(pid_t tid, Millis length) {
  // PTRACE_SEIZE attaches without stopping the thread; the stop comes from PTRACE_INTERRUPT.
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
    return base::Fail(sysFail(fmt::format("attach to thread {}", tid)).error());
  }
  // A signal that arrives meanwhile is handed on at the detach.
  int pending = 0;
  // The saved signal goes back as the detach's data, so the thread still gets it.
  auto detach = [&] { ::ptrace(PTRACE_DETACH, tid, nullptr, pending); };
  // An interrupt failure is captured before detach, which could change errno.
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    const auto failed = sysFail(fmt::format("interrupt thread {}", tid));
    detach();
    return base::Fail(failed.error());
  }
  int status = 0;
  // __WALL lets waitpid wait for a single thread of a process; EINTR only retries.
  while (::waitpid(tid, &status, __WALL) < 0) {
    if (errno != EINTR) {
      const auto failed = sysFail(fmt::format("wait for thread {} to stop", tid));
      detach();
      return base::Fail(failed.error());
    }
  }
  // A thread that exited is not stopped and is not detached.
  if (!WIFSTOPPED(status)) return base::Fail(fmt::format("thread {} ended", tid));
  // The event bits above the low 16 say PTRACE_EVENT_STOP for a stop caused by the interrupt; any
  // other stop is a signal-delivery stop, and that signal is kept for the detach.
  if (status >> 16 != PTRACE_EVENT_STOP) pending = WSTOPSIG(status);
  // Times are taken only once the thread is known to be stopped, and the resume time just before
  // detach.
  const int64_t stopUs = wallMicrosNow();
  std::this_thread::sleep_for(length);
  const int64_t resumeUs = wallMicrosNow();
  detach();
  return std::pair{stopUs, resumeUs};
}

// Player 1 stopped as the scenario says; the wall-clock microseconds of the
// stop and of the resume.
base::Result<std::pair<int64_t, int64_t>> stallPlayer(Room& room, const Scenario& scenario) {
  // With no thread named, the whole player is paused through Child and started again with SIGCONT.
  if (scenario.stallThread.empty()) {
    if (auto ok = room.process().Pause(); !ok) return base::Fail(ok.error());
    const int64_t stopUs = wallMicrosNow();
    std::this_thread::sleep_for(scenario.stall);
    const int64_t resumeUs = wallMicrosNow();
    if (auto ok = room.process().Signal(SIGCONT); !ok) return base::Fail("resume", ok.error());
    return std::pair{stopUs, resumeUs};
  }
  // Under the dashboard this is script's child rather than script itself, so the thread lookup
  // searches the player.
  auto pid = room.playerPid();
  if (!pid) return base::Fail(pid.error());
  auto tid = threadNamed(*pid, scenario.stallThread);
  if (!tid) return base::Fail(tid.error());
  return stopThread(*tid, scenario.stall);
}

// Where a player's channel holds 10 ms without its tone between its first
// and its last click (the players start and stop at their own times): the
// first frame of each such stretch.
std::vector<int64_t> findSilentBlocks(const device::testbeds::Recording& recording,
                                      uint32_t channel, const std::vector<int64_t>& clickFrames) {
  // Fewer than two clicks leave no span to search.
  if (clickFrames.size() < 2) return {};
  const std::vector<float> x = recording.Channel(channel);
  const auto from = static_cast<size_t>(clickFrames.front());
  // The span runs from the first click's frame to the last one's, cut to the channel's length.
  const size_t to = std::min(x.size(), static_cast<size_t>(clickFrames.back()));
  // 0.25 / √2 / 4 ≈ 0.044: a quarter of the tone's RMS level, the level FindGaps is given for
  // silence.
  const double floor = kToneAmplitude / std::sqrt(2.0) / 4;
  std::vector<int64_t> frames;
  for (const device::testbeds::Gap& gap :
       device::testbeds::FindGaps(std::span(x).subspan(from, to - from), kRate, floor, 10)) {
    if (gap.lengthMs >= 10) {
      // Gap start in ms becomes a frame: startMs 250 gives from + 12000.
      frames.push_back(static_cast<int64_t>(from) +
                       static_cast<int64_t>(gap.startMs * kRate / 1000));
    }
  }
  return frames;
}

// The sound server's threads at the real-time priority that a desktop's
// sound server gets (rtkit's 5, below the players' own sound threads): on a
// machine busy with other work an ordinary one now and then misses its
// turn by 50 ms or more, and both rooms stall with it.
base::Status makeRealtime(const std::string& pulseDir) {
  // The sound server's pid is read from its directory; every thread listed under /proc then gets
  // SCHED_FIFO priority 5.
  std::ifstream pidFile(pulseDir + "/pid");
  pid_t pid = 0;
  if (!(pidFile >> pid)) return base::Fail(fmt::format("no pid in {}/pid", pulseDir));
  std::error_code ec;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  const sched_param param{.sched_priority = 5};
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const pid_t tid = std::stoi(entry.path().filename());
    // Stops at the first thread that cannot be set; Start only warns about this failure.
    if (::sched_setscheduler(tid, SCHED_FIFO, &param) != 0) {
      return sysFail(fmt::format("thread {} of the sound server", tid));
    }
  }
  if (ec) return base::Fail(fmt::format("list {}: {}", tasks, ec.message()));
  return {};
}

// A busy loop on each of some cores for as long as it lives.
class BusyCores {
 public:
  // One task per core; each pins itself to its core and spins until stop_ is set.
  explicit BusyCores(const std::vector<int>& cores) {
    for (const int core : cores) {
      loops_.emplace_back(fmt::format("bed-busy-{}", core), [this, core] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
        // Spinning is the point: it is the load.
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  // Setting stop_ lets each loop leave its spin, so the destruction of loops_ that follows does
  // not wait forever.
  ~BusyCores() { stop_.store(true); }

 private:
  // Relaxed order is enough: the loops only need to see the flag at some point.
  std::atomic<bool> stop_{false};
  std::vector<task::Task> loops_;  // declared last: joined before stop_ goes
};

// The last two cores this process may run on.
base::Result<std::vector<int>> lastTwoCores() {
  // Scans this process's affinity mask from the top down; inserting at the front leaves the pair
  // in ascending order, so cores {0..7} give {6, 7}.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return base::Fail(sysFail("cores").error());
  std::vector<int> cores;
  for (int c = CPU_SETSIZE - 1; c >= 0 && cores.size() < 2; --c) {
    if (CPU_ISSET(c, &set)) cores.insert(cores.begin(), c);
  }
  if (cores.size() < 2) return base::Fail("fewer than two cores to share");
  return cores;
}

// Scenario times are the scenario's own timeline: what is awaited is the
// clock, not an event.
void waitUntil(std::chrono::steady_clock::time_point at) { std::this_thread::sleep_until(at); }

// The window runs from the stop to the resume plus the allowed recovery, both ends included. In
// the tests, a stop at t0 + 2.5 s, a resume at t0 + 2.7 s and recoveryS 2 leave out player 1's
// clicks at 3.2 s and 4.0009 s.
bool inStall(const Report& report, const Goals& goals, double wallUs) {
  if (!report.stall) return false;
  const auto [stop, resume] = *report.stall;
  return wallUs >= static_cast<double>(stop) &&
         wallUs <= static_cast<double>(resume) + goals.recoveryS * 1e6;
}

// Only player 1's clicks strictly after the resume count. Any click outside the bound clears
// backAt, and the next one inside sets it again, so the result marks the start of the final run of
// good clicks. In the tests, a click at 3.2 s is out and one at 4.0009 s is in, which with a
// resume at 2.7 s gives 1.3 s. If the last click is out, the result is none.
std::optional<double> recovery(const Report& report, const Goals& goals) {
  if (!report.stall) return std::nullopt;
  const auto resume = static_cast<double>(report.stall->second);
  const auto& clicks = report.clicks[0];
  std::optional<double> backAt;
  for (const Click& c : clicks) {
    if (c.wallUs <= resume) continue;
    if (std::abs(c.latenessMs) > goals.latenessMs) {
      backAt.reset();
    } else if (!backAt) {
      backAt = c.wallUs;
    }
  }
  if (!backAt) return std::nullopt;
  return (*backAt - resume) / 1e6;
}

// Seconds that a player plays in a run, less what its start takes and the
// clicks the stall takes away: fewer clicks than that mean a silent player.
size_t expectedClicks(double seconds) {
  return static_cast<size_t>(std::max(1.0, std::floor(seconds) - 3));
}

double inSeconds(Millis m) { return std::chrono::duration<double>(m).count(); }

// With no values, both are 0; a player without clicks is caught by the click count instead.
std::pair<double, double> minMax(const std::vector<double>& values) {
  if (values.empty()) return {0, 0};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return {*low, *high};
}

}  // namespace

// Builds the fixed list of scenarios from the durations. A stalled scenario runs for beforeStall +
// stall + afterStall, with the stall at beforeStall.
std::vector<Scenario> Scenarios(const Durations& d) {
  const Millis aroundStall = d.beforeStall + d.afterStall;
  auto stalled = [&](std::string name, std::string thread, Millis length) {
    return Scenario{.name = std::move(name),
                    .together = aroundStall + length,
                    .stallAt = d.beforeStall,
                    .stall = length,
                    .stallThread = std::move(thread)};
  };
  std::vector<Scenario> all = {
      {.name = "pcm", .codec = "pcm", .bitDepth = 16, .together = d.together},
      {.name = "flac", .codec = "flac", .bitDepth = 24, .together = d.together},
      {.name = "apart", .secondStartsAfter = d.apart, .together = d.together},
      {.name = "drift", .driftPpm = 100, .together = d.drift},
      stalled("stall", "", kStall),
      // The sound server's thread: 100 ms is beyond the sound server's
      // buffer, so that one runs dry as well.
      stalled("audiostall60", "tv-audio", 60ms),
      stalled("audiostall100", "tv-audio", 100ms),
      // The thread that fills the ring: the ring runs dry.
      stalled("underrun", "tv-engine", kUnderrun),
      {.name = "busy", .together = d.together, .busyCores = true},
  };
  if (d.slowDrift > 0ms) {
    // Position 4 puts it after "drift" and before the stalled ones.
    all.insert(all.begin() + 4, {.name = "slowdrift", .driftPpm = -100, .together = d.slowDrift});
  }
  // The start scenarios are added only when a start duration is given.
  if (d.start > 0ms) {
    all.push_back({.name = "start", .together = d.start});
    all.push_back({.name = "dashboardstart", .together = d.start, .dashboard = true});
  }
  return all;
}

// Scales every bound except the discontinuity count; factor 2 turns latenessMs 1 into 2.
Goals Loosened(const Goals& goals, double factor) {
  return {goals.differenceP95Ms * factor, goals.differenceMaxMs * factor, goals.latenessMs * factor,
          goals.recoveryS * factor, goals.discontinuities};
}

// Player 1's clicks inside the stall window are left out, and player 2's all count. Lateness
// ranges come from the counted clicks, and the settled ranges only from those at least kSettled
// after the player's start. The trend is the slope of lateness over wall minutes. Player 1's
// discontinuities and silent blocks in the window are not counted either. Player differences pair
// clicks with the same server second.
Figures Measure(const Report& report, const Goals& goals) {
  Figures f;
  std::array<std::vector<const Click*>, 2> counted;
  for (size_t p = 0; p < 2; ++p) {
    for (const Click& c : report.clicks[p]) {
      if (p != 0 || !inStall(report, goals, c.wallUs)) counted[p].push_back(&c);
    }
    auto& player = f.players[p];
    player.clicks = counted[p].size();
    const double settledUs = static_cast<double>(report.startedUs[p]) +
                             static_cast<double>(std::chrono::microseconds(kSettled).count());
    std::vector<double> minutes, lateness, settled;
    for (const Click* c : counted[p]) {
      // Wall time in minutes, so the slope comes out in ms per minute.
      minutes.push_back(c->wallUs / 60e6);
      lateness.push_back(c->latenessMs);
      if (c->wallUs >= settledUs) settled.push_back(c->latenessMs);
    }
    std::tie(player.latenessMinMs, player.latenessMaxMs) = minMax(lateness);
    std::tie(player.settledMinMs, player.settledMaxMs) = minMax(settled);
    player.settledClicks = settled.size();
    player.trendMsPerMinute = Slope(minutes, lateness);
    // Player 2's events always count; only player 1 is stalled.
    auto outsideStall = [&](double us) { return p != 0 || !inStall(report, goals, us); };
    player.discontinuities = static_cast<size_t>(std::count_if(
        report.discontinuities[p].begin(), report.discontinuities[p].end(), outsideStall));
    player.silentBlocks = static_cast<size_t>(
        std::count_if(report.silentBlocks[p].begin(), report.silentBlocks[p].end(), outsideStall));
  }
  std::vector<double> differences;
  for (const Click* a : counted[0]) {
    for (const Click* b : counted[1]) {
      if (a->second == b->second) {
        // Frame distance in ms: 10 frames apart is 10 × 1000 / 48000 ≈ 0.208 ms.
        differences.push_back(std::abs(static_cast<double>(b->frame - a->frame)) * 1000 / kRate);
      }
    }
  }
  f.pairs = differences.size();
  // Quantile takes the nearest rank, so the p95 of 100 values is the 95th smallest, and 1 gives
  // the largest.
  f.differenceP95Ms = Quantile(differences, 0.95);
  f.differenceMaxMs = Quantile(differences, 1);
  f.recoveryS = recovery(report, goals);
  f.recoveryAllowedS = goals.recoveryS;
  if (report.stall) {
    // From the end of the allowed recovery on, player 1's worst |lateness| is kept over all its
    // clicks, whatever the stall window leaves out.
    const double from = static_cast<double>(report.stall->second) + goals.recoveryS * 1e6;
    for (const Click& c : report.clicks[0]) {
      if (c.wallUs >= from)
        f.afterRecoveryMs = std::max(f.afterRecoveryMs.value_or(0), std::abs(c.latenessMs));
    }
  }
  return f;
}

// Each miss is one message, and an empty list means the run met its goals. With a stall, stall
// length plus allowed recovery is taken off the expected playing time. For a 10 s run with a 200
// ms stall and recoveryS 2, that leaves 7.8 s, so 4 pairs are wanted; player 1, having started
// first, also gets secondStartsAfter added.
std::vector<std::string> Judge(const Report& report, const Goals& goals) {
  const Figures f = Measure(report, goals);
  const Scenario& s = report.scenario;
  std::vector<std::string> misses;
  const double stallOut = report.stall ? inSeconds(s.stall) + goals.recoveryS : 0;
  const double together = inSeconds(s.together);
  const std::array<double, 2> playing = {inSeconds(s.secondStartsAfter) + together - stallOut,
                                         together};
  const size_t wantedPairs = expectedClicks(together - stallOut);
  if (f.pairs < wantedPairs) {
    misses.push_back(fmt::format("only {} seconds with a click of both players, want {} or more",
                                 f.pairs, wantedPairs));
  }
  if (f.differenceP95Ms > goals.differenceP95Ms) {
    misses.push_back(fmt::format("|p2 - p1| p95 {:.3f} ms, want at most {} ms", f.differenceP95Ms,
                                 goals.differenceP95Ms));
  }
  if (f.differenceMaxMs > goals.differenceMaxMs) {
    misses.push_back(fmt::format("|p2 - p1| max {:.3f} ms, want at most {} ms", f.differenceMaxMs,
                                 goals.differenceMaxMs));
  }
  for (size_t p = 0; p < 2; ++p) {
    const auto& player = f.players[p];
    if (player.clicks < expectedClicks(playing[p])) {
      misses.push_back(fmt::format("player {}: only {} clicks, want {} or more", p + 1,
                                   player.clicks, expectedClicks(playing[p])));
    }
    if (player.discontinuities > goals.discontinuities) {
      misses.push_back(fmt::format("player {}: {} discontinuities in the tone, want at most {}",
                                   p + 1, player.discontinuities, goals.discontinuities));
    }
    // Against a drifting server clock the filter has to learn the drift first.
    const bool settledOnly = s.driftPpm != 0 && player.settledClicks > 0;
    const double low = settledOnly ? player.settledMinMs : player.latenessMinMs;
    const double high = settledOnly ? player.settledMaxMs : player.latenessMaxMs;
    // The larger magnitude on either side: −0.3 to +0.4 gives 0.4.
    if (std::max(-low, high) > goals.latenessMs) {
      misses.push_back(fmt::format(
          "player {}: lateness {:+.3f} to {:+.3f} ms{}, want within {} ms "
          "either way",
          p + 1, low, high, settledOnly ? fmt::format(" after {} s", kSettled.count()) : "",
          goals.latenessMs));
    }
    if (player.silentBlocks > 0) {
      misses.push_back(
          fmt::format("player {}: {} silent 10 ms blocks", p + 1, player.silentBlocks));
    }
    // A stall may drop what it made late; nothing else may.
    const Report::LogCounts& log = report.logCounts[p];
    // With a stall these log counts are not judged.
    if (!report.stall && log.ringStalls + log.lateDrops + log.hardResyncs > 0) {
      misses.push_back(
          fmt::format("player {} logged {} ring stalls, {} late drops, {} hard resyncs", p + 1,
                      log.ringStalls, log.lateDrops, log.hardResyncs));
    }
  }
  // A stall with no player 1 click at or after the allowed recovery is itself a miss; otherwise
  // the worst lateness from then on has to stay in the bound.
  if (report.stall && !f.afterRecoveryMs) {
    misses.push_back(
        fmt::format("player 1: no click {} s or more after the stall", goals.recoveryS));
  } else if (f.afterRecoveryMs && *f.afterRecoveryMs > goals.latenessMs) {
    misses.push_back(fmt::format(
        "player 1: {:.3f} ms off its seconds {} s or more after the stall, want within {} ms",
        *f.afterRecoveryMs, goals.recoveryS, goals.latenessMs));
  }
  return misses;
}

// One header line for the scenario, then the difference figures, a line or two per player, the
// stall's recovery, and the timeline's jitter.
std::string Describe(const Report& report, const Figures& f) {
  const Scenario& s = report.scenario;
  std::string out = fmt::format("{} ({} {}-bit", s.name, s.codec, s.bitDepth);
  if (s.secondStartsAfter > 0ms)
    out += fmt::format(", started {:.0f} s apart", inSeconds(s.secondStartsAfter));
  if (s.driftPpm != 0) out += fmt::format(", server clock {:+g} ppm", s.driftPpm);
  if (s.stall > 0ms) {
    out += fmt::format(", {} ms stall of player 1{}", s.stall.count(),
                       s.stallThread.empty() ? "" : "'s " + s.stallThread);
  }
  if (s.busyCores) out += ", two cores shared with busy loops";
  if (s.dashboard) out += ", with the dashboard";
  out += fmt::format(", {:.0f} s together)\n", inSeconds(s.together));
  out += fmt::format("  |p2 - p1|: p95 {:.3f} ms, max {:.3f} ms over {} seconds\n",
                     f.differenceP95Ms, f.differenceMaxMs, f.pairs);
  for (size_t p = 0; p < 2; ++p) {
    const auto& player = f.players[p];
    const Report::LogCounts& log = report.logCounts[p];
    out += fmt::format(
        "  player {}: lateness {:+.3f} to {:+.3f} ms (|max| {:.3f} ms) over {} clicks, trend "
        "{:+.3f} ms/min; {} discontinuities, {} silent blocks; logged {} ring stalls, {} late "
        "drops, {} hard resyncs\n",
        p + 1, player.latenessMinMs, player.latenessMaxMs,
        std::max(-player.latenessMinMs, player.latenessMaxMs), player.clicks,
        player.trendMsPerMinute, player.discontinuities, player.silentBlocks, log.ringStalls,
        log.lateDrops, log.hardResyncs);
    if (player.settledClicks > 0) {
      out += fmt::format(
          "  player {} from {} s after its start on: lateness {:+.3f} to {:+.3f} ms (|max| {:.3f} "
          "ms) over {} clicks\n",
          p + 1, kSettled.count(), player.settledMinMs, player.settledMaxMs,
          std::max(-player.settledMinMs, player.settledMaxMs), player.settledClicks);
    }
  }
  if (report.stall) {
    out += f.recoveryS ? fmt::format(
                             "  after the stall: back {:.1f} s after the resume (clicks "
                             "come once a second)\n",
                             *f.recoveryS)
                       : std::string("  after the stall: never back\n");
    if (f.afterRecoveryMs) {
      out += fmt::format("  from {} s after the resume on: |lateness| at most {:.3f} ms\n",
                         f.recoveryAllowedS, *f.afterRecoveryMs);
    }
  }
  out += fmt::format("  capture timeline: single readings stray {:.0f} µs (p95) from it\n",
                     report.timelineJitterUs);
  return out;
}

// Every click's lateness, player by player, in recording order, including the ones Measure leaves
// out.
std::string DescribeClicks(const Report& report) {
  std::string out;
  for (size_t p = 0; p < 2; ++p) {
    out += fmt::format("  player {} late (ms):", p + 1);
    for (const Click& c : report.clicks[p]) out += fmt::format(" {:+.2f}", c.latenessMs);
    out += "\n";
  }
  return out;
}

// The mix sink is loaded before the room sinks because each remap names it as its master. remix=no
// keeps each room on its one channel of the mix. Failing to raise the sound server's priority only
// prints a warning.
base::Result<std::unique_ptr<SyncBed>> SyncBed::Start(std::string playerPath) {
  auto pulse = device::testbeds::PulseServer::Start();
  if (!pulse) return base::Fail(pulse.error());
  const std::string mix(kMixSink);
  if (auto ok = loadModule({"module-null-sink", "sink_name=" + mix,
                            "sink_properties=device.description=" + mix, "rate=48000", "channels=2",
                            "format=float32le", "norewinds=1"});
      !ok) {
    return base::Fail(ok.error());
  }
  for (size_t room = 0; room < 2; ++room) {
    const std::string sink(kRoomSinks[room]);
    if (auto ok =
            loadModule({"module-remap-sink", "sink_name=" + sink,
                        "sink_properties=device.description=" + sink, "master=" + mix, "channels=1",
                        "master_channel_map=" + std::string(kRoomChannels[room]),
                        "channel_map=mono", "remix=no"});
        !ok) {
      return base::Fail(ok.error());
    }
  }
  if (auto ok = makeRealtime((*pulse)->dir()); !ok) {
    fmt::print(stderr, "sync bed: the sound server runs without real-time priority: {}\n",
               ok.error());
  }
  // An empty path falls back to the player built with the tests.
  if (playerPath.empty()) playerPath = TESSAVOX_PLAYER_PATH;
  return std::unique_ptr<SyncBed>(new SyncBed(std::move(*pulse), std::move(playerPath)));
}

// Nothing else starts until the capture prints "recording". The trial server listens on a free
// local port, with its clock offset and drift set from the scenario.
base::Result<Report> SyncBed::Run(const Scenario& scenario) {
  auto dir = TempDir::New();
  if (!dir) return base::Fail(dir.error());
  const std::string capturePath = (*dir)->File("mix.raw");
  auto capture =
      Child::Start(ChildOptions{{TESSAVOX_SYNC_CAPTURE_PATH, std::string(kMixSink) + ".monitor",
                                 "2", std::to_string(kRate), capturePath},
                                {},
                                {}});
  if (!capture) return base::Fail("start the capture", capture.error());
  if (auto ok = (*capture)->WaitForLine("recording", kPatience); !ok) {
    return base::Fail("start the capture", ok.error());
  }

  trial::TrialConfig config;
  config.listen = "127.0.0.1:0";
  config.codec = scenario.codec;
  config.bitDepth = scenario.bitDepth;
  config.sampleRate = static_cast<int>(kRate);
  config.amplitude = kToneAmplitude;
  config.click = true;
  config.clockOffsetMs = kClockOffsetMs;
  config.clockDriftPpm = scenario.driftPpm;
  auto server = trial::NewTrialServer(config);
  if (!server) return base::Fail("start the trial server", server.error());

  Report report;
  report.scenario = scenario;
  // In a busy scenario the players are pinned to the last two cores while spin loops load those
  // same cores.
  RoomOptions how{.dashboard = scenario.dashboard};
  std::unique_ptr<BusyCores> busy;
  if (scenario.busyCores) {
    auto cores = lastTwoCores();
    if (!cores) return base::Fail(cores.error());
    how.cpus = fmt::format("{},{}", (*cores)[0], (*cores)[1]);
    busy = std::make_unique<BusyCores>(*cores);
  }
  std::array<std::unique_ptr<Room>, 2> rooms;
  // Each player's start time is taken just before it is launched; player 2 waits until
  // secondStartsAfter has passed since the first.
  const auto started = std::chrono::steady_clock::now();
  for (int r = 0; r < 2; ++r) {
    if (r == 1) waitUntil(started + scenario.secondStartsAfter);
    report.startedUs[r] = wallMicrosNow();
    auto room = Room::Start(playerPath_, r, (*server)->Address(), **dir, how);
    if (!room) return base::Fail(room.error());
    rooms[r] = std::move(*room);
  }
  // The stall and the end of the run are timed from the moment both players are running.
  const auto together = std::chrono::steady_clock::now();
  if (scenario.stall > 0ms) {
    waitUntil(together + scenario.stallAt);
    if (auto stall = stallPlayer(*rooms[0], scenario); stall) {
      report.stall = *stall;
    } else {
      return base::Fail("stall player 1", stall.error());
    }
  }
  waitUntil(together + scenario.together);
  // The spin loops end before the players are stopped.
  busy.reset();

  for (size_t r = 0; r < 2; ++r) {
    auto finished = rooms[r]->Finish();
    if (!finished) return base::Fail(fmt::format("stop player {}", r + 1), finished.error());
    std::tie(report.logTails[r], report.logCounts[r]) = std::move(*finished);
  }
  // The capture stops only after both players, so it covers all they played; its output is
  // collected before the status is checked, so an error can include it.
  const auto captureStatus = (*capture)->Stop(kPatience);
  const std::string captureOutput = (*capture)->CollectOutput();
  if (!captureStatus) return base::Fail("stop the capture", captureStatus.error());
  if (*captureStatus != 0) {
    return base::Fail(fmt::format("the capture ended with status {}: {}", *captureStatus,
                                  withoutReadings(captureOutput)));
  }
  // Without readings no frame can be placed on the wall clock, so the run fails.
  const Timeline timeline(readings(captureOutput), kRate);
  if (timeline.Empty()) return base::Fail("the capture has no timing readings");
  auto recording = device::testbeds::ReadRaw(capturePath, device::SampleFormat::kF32, 2, kRate);
  if (!recording) return base::Fail("read the capture", recording.error());
  // Channel r is player r's room. Discontinuities and silent blocks are turned into wall
  // microseconds so Measure can compare them with the stall window.
  for (uint32_t r = 0; r < 2; ++r) {
    const std::vector<int64_t> clickFrames = FindClicks(*recording, r, kClickThreshold);
    report.clicks[r] = PlaceClicks(clickFrames, timeline, **server);
    for (const int64_t f : FindDiscontinuities(*recording, r, clickFrames, ToneCheck{})) {
      report.discontinuities[r].push_back(timeline.WallMicrosOf(f));
    }
    for (const int64_t f : findSilentBlocks(*recording, r, clickFrames)) {
      report.silentBlocks[r].push_back(timeline.WallMicrosOf(f));
    }
  }
  report.timelineJitterUs = timeline.JitterUs();
  return report;
}

}  // namespace tessavox::syncbed
