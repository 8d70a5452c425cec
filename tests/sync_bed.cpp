#include "tests/sync_bed.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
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

constexpr std::string_view kMixSink = "tessavox_mix";
constexpr std::array<std::string_view, 2> kRoomSinks = {"tessavox_room1", "tessavox_room2"};
constexpr std::array<std::string_view, 2> kRoomChannels = {"front-left", "front-right"};
constexpr uint32_t kRate = 48000;
constexpr double kToneAmplitude = 0.25;
// Far above the tone, below a click that a resampler has spread over two
// frames.
constexpr float kClickThreshold = 0.45f;
// The server clock is not the wall clock: the players have to find out.
constexpr int64_t kClockOffsetMs = 12'345;
constexpr Millis kStall = 200ms;
constexpr auto kPatience = tessavox::testing::kPatience;

using WallClock = std::chrono::system_clock;

int64_t wallMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now().time_since_epoch())
      .count();
}

base::Status loadModule(std::vector<std::string> args) {
  args.insert(args.begin(), {"pactl", "load-module"});
  if (auto out = device::testbeds::RunProgram(args, kPatience); !out) {
    return base::Fail(fmt::format("load {}", args[2]), out.error());
  }
  return {};
}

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
  std::vector<std::string_view> lines;
  for (const std::string_view line : splitLines(text)) {
    if (line.find(" METER ") == std::string_view::npos) lines.push_back(line);
  }
  std::string out;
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
    int64_t fields[4] = {};
    const char* p = line.data();
    const char* last = line.data() + line.size();
    bool ok = true;
    for (int64_t& field : fields) {
      while (p < last && *p == ' ') ++p;
      const auto [next, ec] = std::from_chars(p, last, field);
      ok = ok && ec == std::errc();
      p = next;
    }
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

// One room: a player process with a home and configuration of its own,
// playing into its room's sink.
class Room {
 public:
  static base::Result<std::unique_ptr<Room>> Start(const std::string& program, int index,
                                                   const std::string& server, const TempDir& dir) {
    const std::string name = fmt::format("room{}", index + 1);
    const std::string home = dir.File(name);
    const std::string config = dir.File(name + ".yaml");
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) return base::Fail(fmt::format("create {}: {}", home, ec.message()));
    if (!(std::ofstream(config) << fmt::format("name: Room {}\n", index + 1))) {
      return base::Fail(fmt::format("write {}", config));
    }
    ChildOptions options;
    options.argv = {program, "--no-tui"};
    const std::pair<std::string, std::string> settings[] = {
        {"--server", server},
        {"--audio-device", std::string(kRoomSinks[index])},
        {"--client-id", "sync-" + name},
        {"--config", config},
        {"--log-file", dir.File(name + ".log")},
    };
    for (const auto& [option, value] : settings) {
      options.argv.insert(options.argv.end(), {option, value});
    }
    options.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
    auto child = Child::Start(std::move(options));
    if (!child) return base::Fail(fmt::format("start player {}", index + 1), child.error());
    return std::unique_ptr<Room>(new Room(std::move(*child)));
  }

  Child& process() { return *child_; }

  // Stops the player in order and returns its last lines.
  base::Result<std::string> Finish() {
    const auto status = child_->Stop(kPatience);
    std::string tail = lastLines(child_->CollectOutput(), 30);
    if (!status) return base::Fail(status.error());
    if (*status != 0) {
      return base::Fail(fmt::format("player ended with status {}:\n{}", *status, tail));
    }
    return tail;
  }

 private:
  explicit Room(std::unique_ptr<Child> child) : child_(std::move(child)) {}
  std::unique_ptr<Child> child_;
};

// Scenario times are the scenario's own timeline: what is awaited is the
// clock, not an event.
void waitUntil(std::chrono::steady_clock::time_point at) { std::this_thread::sleep_until(at); }

bool inStall(const Report& report, const Goals& goals, double wallUs) {
  if (!report.stall) return false;
  const auto [stop, resume] = *report.stall;
  return wallUs >= static_cast<double>(stop) &&
         wallUs <= static_cast<double>(resume) + goals.recoveryS * 1e6;
}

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

}  // namespace

std::vector<Scenario> Scenarios(const Durations& d) {
  std::vector<Scenario> all = {
      {.name = "pcm", .codec = "pcm", .bitDepth = 16, .together = d.together},
      {.name = "flac", .codec = "flac", .bitDepth = 24, .together = d.together},
      {.name = "apart", .secondStartsAfter = d.apart, .together = d.together},
      {.name = "drift", .driftPpm = 100, .together = d.drift},
      {.name = "stall",
       .together = d.beforeStall + kStall + d.afterStall,
       .stallAt = d.beforeStall,
       .stall = kStall},
  };
  if (d.slowDrift > 0ms) {
    all.insert(all.begin() + 4, {.name = "slowdrift", .driftPpm = -100, .together = d.slowDrift});
  }
  return all;
}

Goals Loosened(const Goals& goals, double factor) {
  return {goals.differenceP95Ms * factor, goals.differenceMaxMs * factor, goals.latenessMs * factor,
          goals.recoveryS, goals.discontinuities};
}

Figures Measure(const Report& report, const Goals& goals) {
  Figures f;
  std::array<std::vector<const Click*>, 2> counted;
  for (size_t p = 0; p < 2; ++p) {
    for (const Click& c : report.clicks[p]) {
      if (p != 0 || !inStall(report, goals, c.wallUs)) counted[p].push_back(&c);
    }
    auto& player = f.players[p];
    player.clicks = counted[p].size();
    std::vector<double> minutes, lateness;
    for (const Click* c : counted[p]) {
      minutes.push_back(c->wallUs / 60e6);
      lateness.push_back(c->latenessMs);
    }
    if (!lateness.empty()) {
      player.latenessMinMs = *std::min_element(lateness.begin(), lateness.end());
      player.latenessMaxMs = *std::max_element(lateness.begin(), lateness.end());
    }
    player.trendMsPerMinute = Slope(minutes, lateness);
    player.discontinuities = static_cast<size_t>(
        std::count_if(report.discontinuities[p].begin(), report.discontinuities[p].end(),
                      [&](double us) { return p != 0 || !inStall(report, goals, us); }));
  }
  std::vector<double> differences;
  for (const Click* a : counted[0]) {
    for (const Click* b : counted[1]) {
      if (a->second == b->second) {
        differences.push_back(std::abs(static_cast<double>(b->frame - a->frame)) * 1000 / kRate);
      }
    }
  }
  f.pairs = differences.size();
  f.differenceP95Ms = Quantile(differences, 0.95);
  f.differenceMaxMs = Quantile(differences, 1);
  f.recoveryS = recovery(report, goals);
  return f;
}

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
    if (std::max(-player.latenessMinMs, player.latenessMaxMs) > goals.latenessMs) {
      misses.push_back(
          fmt::format("player {}: lateness {:+.3f} to {:+.3f} ms, want within {} ms either way",
                      p + 1, player.latenessMinMs, player.latenessMaxMs, goals.latenessMs));
    }
  }
  if (report.stall && !f.recoveryS) {
    misses.push_back(fmt::format("player 1: not back within {} ms of its seconds after the stall",
                                 goals.latenessMs));
  } else if (f.recoveryS && *f.recoveryS > goals.recoveryS) {
    misses.push_back(fmt::format(
        "player 1: back within {} ms of its seconds {:.1f} s after the stall, want {} s",
        goals.latenessMs, *f.recoveryS, goals.recoveryS));
  }
  return misses;
}

std::string Describe(const Report& report, const Figures& f) {
  const Scenario& s = report.scenario;
  std::string out = fmt::format("{} ({} {}-bit", s.name, s.codec, s.bitDepth);
  if (s.secondStartsAfter > 0ms)
    out += fmt::format(", started {:.0f} s apart", inSeconds(s.secondStartsAfter));
  if (s.driftPpm != 0) out += fmt::format(", server clock {:+g} ppm", s.driftPpm);
  if (s.stall > 0ms) out += fmt::format(", {} ms stall of player 1", s.stall.count());
  out += fmt::format(", {:.0f} s together)\n", inSeconds(s.together));
  out += fmt::format("  |p2 - p1|: p95 {:.3f} ms, max {:.3f} ms over {} seconds\n",
                     f.differenceP95Ms, f.differenceMaxMs, f.pairs);
  for (size_t p = 0; p < 2; ++p) {
    const auto& player = f.players[p];
    out += fmt::format(
        "  player {}: lateness {:+.3f} to {:+.3f} ms (|max| {:.3f} ms) over {} clicks, trend "
        "{:+.3f} ms/min; {} discontinuities\n",
        p + 1, player.latenessMinMs, player.latenessMaxMs,
        std::max(-player.latenessMinMs, player.latenessMaxMs), player.clicks,
        player.trendMsPerMinute, player.discontinuities);
  }
  if (report.stall) {
    out += f.recoveryS ? fmt::format(
                             "  after the stall: back {:.1f} s after the resume (clicks "
                             "come once a second)\n",
                             *f.recoveryS)
                       : std::string("  after the stall: never back\n");
  }
  out += fmt::format("  capture timeline: single readings stray {:.0f} µs (p95) from it\n",
                     report.timelineJitterUs);
  return out;
}

std::string DescribeClicks(const Report& report) {
  std::string out;
  for (size_t p = 0; p < 2; ++p) {
    out += fmt::format("  player {} late (ms):", p + 1);
    for (const Click& c : report.clicks[p]) out += fmt::format(" {:+.2f}", c.latenessMs);
    out += "\n";
  }
  return out;
}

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
  if (playerPath.empty()) playerPath = TESSAVOX_PLAYER_PATH;
  return std::unique_ptr<SyncBed>(new SyncBed(std::move(*pulse), std::move(playerPath)));
}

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
  std::array<std::unique_ptr<Room>, 2> rooms;
  const auto started = std::chrono::steady_clock::now();
  for (int r = 0; r < 2; ++r) {
    if (r == 1) waitUntil(started + scenario.secondStartsAfter);
    auto room = Room::Start(playerPath_, r, (*server)->Address(), **dir);
    if (!room) return base::Fail(room.error());
    rooms[r] = std::move(*room);
  }
  const auto together = std::chrono::steady_clock::now();
  if (scenario.stall > 0ms) {
    waitUntil(together + scenario.stallAt);
    if (auto ok = rooms[0]->process().Pause(); !ok) return base::Fail("stall player 1", ok.error());
    const int64_t stopUs = wallMicrosNow();
    std::this_thread::sleep_for(scenario.stall);
    const int64_t resumeUs = wallMicrosNow();
    if (auto ok = rooms[0]->process().Signal(SIGCONT); !ok) {
      return base::Fail("resume player 1", ok.error());
    }
    report.stall = {stopUs, resumeUs};
  }
  waitUntil(together + scenario.together);

  for (size_t r = 0; r < 2; ++r) {
    auto tail = rooms[r]->Finish();
    if (!tail) return base::Fail(fmt::format("stop player {}", r + 1), tail.error());
    report.logTails[r] = std::move(*tail);
  }
  const auto captureStatus = (*capture)->Stop(kPatience);
  const std::string captureOutput = (*capture)->CollectOutput();
  if (!captureStatus) return base::Fail("stop the capture", captureStatus.error());
  if (*captureStatus != 0) {
    return base::Fail(fmt::format("the capture ended with status {}: {}", *captureStatus,
                                  withoutReadings(captureOutput)));
  }
  const Timeline timeline(readings(captureOutput), kRate);
  if (timeline.Empty()) return base::Fail("the capture has no timing readings");
  auto recording = device::testbeds::ReadRaw(capturePath, device::SampleFormat::kF32, 2, kRate);
  if (!recording) return base::Fail("read the capture", recording.error());
  for (uint32_t r = 0; r < 2; ++r) {
    const std::vector<int64_t> clickFrames = FindClicks(*recording, r, kClickThreshold);
    report.clicks[r] = PlaceClicks(clickFrames, timeline, **server);
    for (const int64_t f : FindDiscontinuities(*recording, r, clickFrames, ToneCheck{})) {
      report.discontinuities[r].push_back(timeline.WallMicrosOf(f));
    }
  }
  report.timelineJitterUs = timeline.JitterUs();
  return report;
}

}  // namespace tessavox::syncbed
