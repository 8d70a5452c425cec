// The player program as a user runs it, measured from outside: for each
// format a private PulseAudio (null sink, 48 kHz stereo), the trial server on
// a free loopback port and `tessavox-player --no-tui --server ...`, all real
// child processes. Once the player plays and has warmed up, /proc/PID is read
// at both ends of the measuring window:
//
//   CPU per 60 s of audio twice: the run time of the scheduler's clock (in
//   ns, summed over the threads present at both ends) and user + sys (in
//   clock ticks, with the split between the two), voluntary context switches
//   per second (threads present at both ends), the threads and their names,
//   run time and switches per thread name, anonymous RSS, minor page faults
//   per second. After the window the null sink's monitor is recorded for a
//   second: the figures count only if the tone was playing.
//
// With --side-by-side, Debian's snapclient (another system with its own
// protocol, from the snapclient and snapserver packages) plays the same tone
// from snapserver into the same null sink, pinned to the same CPUs, in rounds
// that alternate with ours; each figure is printed for both with the ratio
// ours / theirs per round and the median of those ratios.
//
// With --callgrind the player runs under valgrind's callgrind instead, and the
// figure is the user-space instructions per second of audio.
//
//   program_bench --seconds 30 --cpus 0,1
//   program_bench --side-by-side --rounds 5 --cpus 0,1
//   program_bench --case flac24 --callgrind --seconds 30

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/audio/device/testing/analysis.h"
#include "pkg/audio/device/testing/process.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/base/error.h"
#include "pkg/base/flags.h"
#include "pkg/task/task.h"
#include "tools/trial-server/stream.h"
#include "tools/trial-server/trial_server.h"

using namespace tessavox;
using device::testbeds::Child;
using device::testbeds::ChildOptions;
using device::testbeds::PulseServer;
using device::testbeds::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kChunkMs = 20;
constexpr milliseconds kSoundCheck = seconds(1);
constexpr milliseconds kServerStartTimeout = seconds(30);
constexpr milliseconds kPlayStartTimeout = seconds(60);
// Valgrind starts slowly and writes its profile only once the player has
// ended, so it gets much longer.
constexpr milliseconds kCallgrindPlayStartTimeout = seconds(300);
constexpr milliseconds kStopGrace = seconds(10);
constexpr milliseconds kCallgrindStopGrace = seconds(120);

struct Case {
  std::string name;
  std::string codec;
  int bitDepth;
};

const std::vector<Case> kCases = {
    {"pcm16", "pcm", 16},
    {"flac16", "flac", 16},
    {"flac24", "flac", 24},
};

struct Settings {
  std::string player;
  std::string server;
  seconds window;
  seconds warmup;
  std::optional<cpu_set_t> cpus;
  std::string cpusText;
  int rounds = 1;  // side by side
};

// ---- Interruption: Ctrl+C ends the measured program, and everything is torn
// down as after an error.

std::atomic<bool> interrupted{false};
std::atomic<pid_t> runningMeasured{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void onInterrupt(int) {
  interrupted.store(true);
  if (const pid_t pid = runningMeasured.load(); pid > 0) ::kill(pid, SIGTERM);
}

void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM}) sigaction(sig, &action, nullptr);
}

base::Status checkInterrupted() {
  if (interrupted.load()) return base::Fail("interrupted");
  return {};
}

// ---- Text helpers.

std::string lastLines(std::string_view text, size_t count) {
  size_t start = text.size();
  while (start > 0 && text[start - 1] == '\n') --start;
  for (size_t found = 0; start > 0 && found < count;) {
    --start;
    if (text[start] == '\n') ++found;
  }
  if (start < text.size() && text[start] == '\n') ++start;
  return std::string(text.substr(start));
}

// The first line of `text` that contains `needle`.
std::optional<std::string> lineWith(std::string_view text, std::string_view needle) {
  const size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  const size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  return std::string(text.substr(from, end == std::string_view::npos ? end : end - from));
}

base::Result<std::string> readText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class Number>
base::Result<Number> parseNumber(std::string_view text, std::string_view what) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) {
    return base::Fail(fmt::format("{}: not a number: \"{}\"", what, text));
  }
  return value;
}

// "0,1" or "0-3,6", as taskset -c takes them.
base::Result<cpu_set_t> parseCpuList(std::string_view text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t dash = item.find('-');
    auto first = parseNumber<int>(item.substr(0, dash), "--cpus");
    if (!first) return base::Fail(first.error());
    int last = *first;
    if (dash != std::string_view::npos) {
      auto parsed = parseNumber<int>(item.substr(dash + 1), "--cpus");
      if (!parsed) return base::Fail(parsed.error());
      last = *parsed;
    }
    if (*first < 0 || last < *first || last >= CPU_SETSIZE) {
      return base::Fail(fmt::format("--cpus: bad range \"{}\"", item));
    }
    for (int cpu = *first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  if (CPU_COUNT(&set) == 0) return base::Fail("--cpus: no CPU given");
  return set;
}

// ---- /proc readings.

// What /proc/PID/stat and /proc/PID/task/TID/stat say, after the name.
struct StatLine {
  std::string name;
  uint64_t minorFaults = 0;
  uint64_t userTicks = 0;
  uint64_t systemTicks = 0;
};

base::Result<StatLine> readStat(const std::string& path) {
  auto text = readText(path);
  if (!text) return base::Fail(text.error());
  // The name may hold spaces and parentheses: it ends at the last ')'.
  const size_t open = text->find('(');
  const size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return base::Fail(fmt::format("{}: no name field", path));
  }
  StatLine stat;
  stat.name = text->substr(open + 1, close - open - 1);
  std::istringstream fields(text->substr(close + 1));
  // Fields 3 (state) to 15 (stime) of proc(5).
  std::string skip;
  fields >> skip >> skip >> skip >> skip >> skip >> skip >> skip;
  fields >> stat.minorFaults >> skip >> skip >> skip >> stat.userTicks >> stat.systemTicks;
  if (!fields) return base::Fail(fmt::format("{}: too few fields", path));
  return stat;
}

// The number after `key` (e.g. "RssAnon:") in a /proc status file.
base::Result<uint64_t> statusField(std::string_view status, std::string_view key,
                                   std::string_view path) {
  size_t at = 0;
  while ((at = status.find(key, at)) != std::string_view::npos) {
    if (at == 0 || status[at - 1] == '\n') break;
    at += key.size();
  }
  if (at == std::string_view::npos) return base::Fail(fmt::format("{}: no {}", path, key));
  std::string_view value = status.substr(at + key.size());
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  return parseNumber<uint64_t>(value.substr(0, value.find_first_of(" \n")),
                               fmt::format("{} {}", path, key));
}

struct ThreadReading {
  std::string name;
  double runSeconds = 0;  // schedstat's first field: time on a CPU
  uint64_t voluntarySwitches = 0;
};

// The run time of /proc/PID/task/TID/schedstat, in seconds.
base::Result<double> readRunSeconds(const std::string& path) {
  auto text = readText(path);
  if (!text) return base::Fail(text.error());
  auto ns = parseNumber<uint64_t>(text->substr(0, text->find(' ')), path);
  if (!ns) return base::Fail(ns.error());
  return static_cast<double>(*ns) / 1e9;
}

struct ProcessReading {
  Clock::time_point at;
  double userSeconds = 0;
  double systemSeconds = 0;
  uint64_t minorFaults = 0;
  uint64_t rssAnonKib = 0;
  std::map<pid_t, ThreadReading> threads;
};

base::Result<ProcessReading> readProcess(pid_t pid) {
  static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string dir = fmt::format("/proc/{}", pid);
  ProcessReading reading;
  reading.at = Clock::now();
  // The process's own line counts the threads that have already ended too.
  auto stat = readStat(dir + "/stat");
  if (!stat) return base::Fail(stat.error());
  reading.userSeconds = static_cast<double>(stat->userTicks) / ticksPerSecond;
  reading.systemSeconds = static_cast<double>(stat->systemTicks) / ticksPerSecond;
  reading.minorFaults = stat->minorFaults;
  auto status = readText(dir + "/status");
  if (!status) return base::Fail(status.error());
  auto rss = statusField(*status, "RssAnon:", dir + "/status");
  if (!rss) return base::Fail(rss.error());
  reading.rssAnonKib = *rss;

  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/task", ec)) {
    const std::string taskDir = entry.path().string();
    auto tid = parseNumber<pid_t>(entry.path().filename().string(), taskDir);
    if (!tid) return base::Fail(tid.error());
    // A thread that ends between the listing and the reading is left out.
    auto taskStat = readStat(taskDir + "/stat");
    auto taskStatus = readText(taskDir + "/status");
    auto run = readRunSeconds(taskDir + "/schedstat");
    if (!taskStat || !taskStatus || !run) continue;
    auto voluntary = statusField(*taskStatus, "voluntary_ctxt_switches:", taskDir + "/status");
    if (!voluntary) return base::Fail(voluntary.error());
    reading.threads[*tid] =
        ThreadReading{.name = taskStat->name, .runSeconds = *run, .voluntarySwitches = *voluntary};
  }
  if (ec) return base::Fail(fmt::format("list {}/task: {}", dir, ec.message()));
  return reading;
}

// ---- Figures of one measuring window.

struct ThreadFigures {
  std::string name;
  int count = 0;
  double runPer60s = 0;
  double voluntaryPerSecond = 0;
};

struct Figures {
  double windowSeconds = 0;
  double runPer60s = 0;  // threads present at both ends
  double cpuPer60s = 0;
  double userPer60s = 0;
  double systemPer60s = 0;
  double voluntaryPerSecond = 0;  // threads present at both ends
  double minorFaultsPerSecond = 0;
  uint64_t rssAnonStartKib = 0;
  uint64_t rssAnonEndKib = 0;
  std::vector<std::string> threadNames;  // at the end, in thread ID order
  std::vector<ThreadFigures> byName;     // threads present at both ends, most CPU first
  std::vector<std::string> cameOrWent;   // "+name" started, "-name" ended during the window
};

Figures compare(const ProcessReading& start, const ProcessReading& end) {
  Figures figures;
  const double window = std::chrono::duration<double>(end.at - start.at).count();
  const double per60s = 60 / window;
  figures.windowSeconds = window;
  figures.userPer60s = (end.userSeconds - start.userSeconds) * per60s;
  figures.systemPer60s = (end.systemSeconds - start.systemSeconds) * per60s;
  figures.cpuPer60s = figures.userPer60s + figures.systemPer60s;
  figures.minorFaultsPerSecond = static_cast<double>(end.minorFaults - start.minorFaults) / window;
  figures.rssAnonStartKib = start.rssAnonKib;
  figures.rssAnonEndKib = end.rssAnonKib;

  std::map<std::string, ThreadFigures> byName;
  uint64_t voluntary = 0;
  for (const auto& [tid, last] : end.threads) {
    figures.threadNames.push_back(last.name);
    const auto first = start.threads.find(tid);
    if (first == start.threads.end()) {
      figures.cameOrWent.push_back("+" + last.name);
      continue;
    }
    const uint64_t switches = last.voluntarySwitches - first->second.voluntarySwitches;
    voluntary += switches;
    ThreadFigures& named = byName[last.name];
    named.name = last.name;
    ++named.count;
    const double run = (last.runSeconds - first->second.runSeconds) * per60s;
    named.runPer60s += run;
    figures.runPer60s += run;
    named.voluntaryPerSecond += static_cast<double>(switches) / window;
  }
  for (const auto& [tid, first] : start.threads) {
    if (!end.threads.contains(tid)) figures.cameOrWent.push_back("-" + first.name);
  }
  figures.voluntaryPerSecond = static_cast<double>(voluntary) / window;
  for (auto& [name, named] : byName) figures.byName.push_back(std::move(named));
  std::ranges::sort(figures.byName, [](const ThreadFigures& a, const ThreadFigures& b) {
    return a.runPer60s != b.runPer60s ? a.runPer60s > b.runPer60s : a.name < b.name;
  });
  return figures;
}

// ---- Processes.

// Until `duration` has passed; an error when the child ends first or the run
// is interrupted.
base::Status waitWhileRunning(const Child& child, Clock::duration duration) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd < 0) {
    return base::Fail(fmt::format("pidfd_open {}: {}", child.name(), std::strerror(errno)));
  }
  const auto deadline = Clock::now() + duration;
  base::Status result;
  for (;;) {
    if (auto ok = checkInterrupted(); !ok) {
      result = ok;
      break;
    }
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = poll(&ended, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result = base::Fail(fmt::format("poll {}: {}", child.name(), std::strerror(errno)));
      break;
    }
    if (ready > 0) {
      result = base::Fail(fmt::format("{} ended on its own; its last lines:\n{}", child.name(),
                                      lastLines(child.Output(), 10)));
      break;
    }
  }
  close(pidfd);
  return result;
}

// Starts a child on `cpus` when given: the fork inherits the calling thread's
// affinity, which is put back afterwards.
base::Result<std::unique_ptr<Child>> startPinned(ChildOptions options,
                                                 const std::optional<cpu_set_t>& cpus) {
  if (!cpus) return Child::Start(std::move(options));
  cpu_set_t previous;
  if (sched_getaffinity(0, sizeof previous, &previous) < 0) {
    return base::Fail(fmt::format("sched_getaffinity: {}", std::strerror(errno)));
  }
  if (sched_setaffinity(0, sizeof *cpus, &*cpus) < 0) {
    return base::Fail(fmt::format("pin to --cpus: {}", std::strerror(errno)));
  }
  auto child = Child::Start(std::move(options));
  sched_setaffinity(0, sizeof previous, &previous);
  return child;
}

// The program measured, pinned; Ctrl+C stops it.
base::Result<std::unique_ptr<Child>> startMeasured(ChildOptions options, const Settings& settings) {
  auto child = startPinned(std::move(options), settings.cpus);
  if (child) runningMeasured.store((*child)->pid());
  return child;
}

base::Status stopChild(Child& child, milliseconds grace) {
  auto status = child.Stop(grace);
  if (!status) return base::Fail(fmt::format("stop {}", child.name()), status.error());
  if (*status != 0) {
    return base::Fail(fmt::format("{} exited with status {} after SIGTERM; its last lines:\n{}",
                                  child.name(), *status, lastLines(child.Output(), 10)));
  }
  return {};
}

// The private PulseAudio, the trial server streaming one case's format, and
// a home folder for the player; torn down in reverse order.
struct Bed {
  std::unique_ptr<PulseServer> pulse;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Child> server;
  std::string address;
};

base::Result<Bed> startBed(const Case& c, const Settings& settings) {
  Bed bed;
  // Points this process's PulseAudio clients, and so the player, at it.
  auto pulse = PulseServer::Start();
  if (!pulse) return base::Fail("start the PulseAudio bed", pulse.error());
  bed.pulse = std::move(*pulse);
  auto dir = TempDir::New();
  if (!dir) return base::Fail(dir.error());
  bed.dir = std::move(*dir);
  std::filesystem::create_directories(bed.dir->File("home/.config"));
  if (auto ok = checkInterrupted(); !ok) return base::Fail(ok.error());

  ChildOptions serverOptions;
  serverOptions.argv = {settings.server,
                        "--listen",
                        "127.0.0.1:0",
                        "--codec",
                        c.codec,
                        "--bit-depth",
                        std::to_string(c.bitDepth),
                        "--sample-rate",
                        std::to_string(kSampleRate),
                        "--channels",
                        std::to_string(kChannels)};
  auto server = Child::Start(std::move(serverOptions));
  if (!server) return base::Fail("start the trial server", server.error());
  bed.server = std::move(*server);
  constexpr std::string_view kListening = "listening on ";
  if (auto ok = bed.server->WaitForLine(kListening, kServerStartTimeout); !ok) {
    return base::Fail(ok.error());
  }
  const std::string first = lineWith(bed.server->Output(), kListening).value_or("");
  bed.address = first.substr(first.find(kListening) + kListening.size());
  if (bed.address.empty()) return base::Fail("the trial server printed no address");
  return bed;
}

// The player as a user starts it, perhaps behind `wrapper` (valgrind); its
// log file and configuration stay in the bed's folder.
base::Result<std::unique_ptr<Child>> startPlayer(const Bed& bed, const Settings& settings,
                                                 std::vector<std::string> wrapper) {
  ChildOptions options;
  options.argv = std::move(wrapper);
  options.argv.insert(options.argv.end(), {settings.player, "--no-tui", "--server", bed.address,
                                           "--log-file", bed.dir->File("player.log")});
  const std::string home = bed.dir->File("home");
  options.env = {
      {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}, {"TESSAVOX_PLAYER_CONFIG", ""}};
  auto player = startMeasured(std::move(options), settings);
  if (!player) return base::Fail("start the player", player.error());
  return player;
}

// Until the player starts the case's stream; its "Stream starting" line.
base::Result<std::string> waitUntilPlaying(Child& player, const Case& c, milliseconds timeout) {
  constexpr std::string_view kStarting = "Stream starting: ";
  if (auto ok = player.WaitForLine(kStarting, timeout); !ok) return base::Fail(ok.error());
  if (auto ok = checkInterrupted(); !ok) return base::Fail(ok.error());
  const std::string line = lineWith(player.Output(), kStarting).value_or("");
  const std::string expected =
      fmt::format("{}{} {}Hz {}ch {}bit", kStarting, c.codec, kSampleRate, kChannels, c.bitDepth);
  if (line.find(expected) == std::string::npos) {
    return base::Fail(fmt::format("the player plays another format: \"{}\"", line));
  }
  return line.substr(line.find(kStarting));
}

// Before the bed goes: the program would log its lost connections otherwise.
base::Status stopMeasured(std::unique_ptr<Child>& child, milliseconds grace) {
  runningMeasured.store(0);
  return child ? stopChild(*child, grace) : base::Status();
}

// ---- Debian's snapserver and snapclient, beside ours.

bool snapcastInstalled() {
  return std::ranges::all_of(std::array{"snapserver", "snapclient"}, [](const char* program) {
    return device::testbeds::RunProgram({program, "--version"}, seconds(30)).has_value();
  });
}

// Free when asked; snapserver takes it a moment later.
base::Result<int> freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int error = errno;
  close(fd);
  if (!bound) return base::Fail(fmt::format("find a free loopback port: {}", std::strerror(error)));
  return ntohs(address.sin_port);
}

// Writes the trial server's tone for a case, as S16LE in 20 ms chunks, into
// the FIFO of snapserver's pipe source until destroyed. Snapserver reads the
// pipe at the pace of the audio, so the writes wait for room in between. The
// FIFO is also open for reading here, so that neither end ever sees the other
// go away.
class ToneFeeder {
 public:
  static base::Result<std::unique_ptr<ToneFeeder>> Start(const std::string& fifo, const Case& c) {
    trial::TrialConfig config;
    config.bitDepth = c.bitDepth;
    config.sampleRate = kSampleRate;
    config.channels = kChannels;
    auto source = trial::Source::Open(config);
    if (!source) return base::Fail("the tone", source.error());
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::Fail(fmt::format("open {}: {}", fifo, std::strerror(errno)));
    const int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
      close(fd);
      return base::Fail(fmt::format("eventfd: {}", std::strerror(errno)));
    }
    return std::unique_ptr<ToneFeeder>(new ToneFeeder(fd, stop, std::move(*source)));
  }
  ToneFeeder(const ToneFeeder&) = delete;
  ToneFeeder& operator=(const ToneFeeder&) = delete;
  ~ToneFeeder() {
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof one) != sizeof one) {
      fmt::print(stderr, "program_bench: stop the tone feeder: {}\n", std::strerror(errno));
    }
    task_.Join();
    close(stop_);
    close(fd_);
  }

 private:
  ToneFeeder(int fd, int stop, std::shared_ptr<const trial::Source> source)
      : fd_(fd), stop_(stop), source_(std::move(source)), task_("bench-feed", [this] { run(); }) {}

  void run() {
    const int frames = trial::ChunkFrames(kSampleRate, kChunkMs);
    std::vector<uint8_t> chunk;
    for (int64_t position = 0;; position += frames) {
      chunk.clear();
      for (const int32_t sample : source_->Read(position, frames)) {
        const auto bits = static_cast<uint16_t>(sample);
        chunk.push_back(static_cast<uint8_t>(bits & 0xFF));
        chunk.push_back(static_cast<uint8_t>(bits >> 8));
      }
      if (!writeWhole(chunk)) return;
    }
  }

  // False once stopped or failed (said on standard error).
  bool writeWhole(const std::vector<uint8_t>& chunk) {
    static_assert(kChunkMs * kSampleRate / 1000 * kChannels * 2 <= PIPE_BUF,
                  "a chunk must fit one atomic pipe write");
    for (;;) {
      std::array<pollfd, 2> ready{pollfd{fd_, POLLOUT, 0}, pollfd{stop_, POLLIN, 0}};
      if (poll(ready.data(), ready.size(), -1) < 0) {
        if (errno == EINTR) continue;
        fmt::print(stderr, "program_bench: tone feeder: poll: {}\n", std::strerror(errno));
        return false;
      }
      if (ready[1].revents != 0) return false;
      // Up to PIPE_BUF bytes go in whole or not at all.
      const ssize_t written = write(fd_, chunk.data(), chunk.size());
      if (written == static_cast<ssize_t>(chunk.size())) return true;
      if (written < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      fmt::print(stderr, "program_bench: tone feeder: write: {}\n",
                 written < 0 ? std::strerror(errno) : "short write");
      return false;
    }
  }

  const int fd_;
  const int stop_;  // an eventfd: readable once the feeder is to stop
  const std::shared_ptr<const trial::Source> source_;
  task::Task task_;
};

// snapserver in the foreground, its state and configuration in a folder of its
// own, streaming the tone from a pipe source on a free loopback port, without
// its HTTP and TCP control ports; torn down in reverse order.
struct SnapBed {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Child> server;
  std::unique_ptr<ToneFeeder> feeder;
  int port = 0;
};

base::Result<std::unique_ptr<SnapBed>> startSnapBed(const Case& c) {
  auto bed = std::make_unique<SnapBed>();
  auto dir = TempDir::New();
  if (!dir) return base::Fail(dir.error());
  bed->dir = std::move(*dir);
  for (const std::string& folder : {bed->dir->File("data"), bed->dir->File("home")}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::Fail(fmt::format("create {}: {}", folder, ec.message()));
  }
  const std::string fifo = bed->dir->File("tone.fifo");
  if (mkfifo(fifo.c_str(), 0600) < 0) {
    return base::Fail(fmt::format("mkfifo {}: {}", fifo, std::strerror(errno)));
  }
  auto port = freeLoopbackPort();
  if (!port) return base::Fail(port.error());
  bed->port = *port;
  const std::string config = fmt::format(
      "[server]\ndatadir = {}\n"
      "[http]\nenabled = false\n"
      "[tcp]\nenabled = false\n"
      "[stream]\nbind_to_address = 127.0.0.1\nport = {}\n"
      "source = pipe://{}?name=tone&mode=read\n"
      "codec = {}\nsampleformat = {}:{}:{}\nchunk_ms = {}\n"
      "[logging]\nsink = stdout\n",
      bed->dir->File("data"), bed->port, fifo, c.codec, kSampleRate, c.bitDepth, kChannels,
      kChunkMs);
  const std::string configPath = bed->dir->File("snapserver.conf");
  if (std::ofstream out(configPath); !(out << config)) {
    return base::Fail(fmt::format("write {}", configPath));
  }
  auto feeder = ToneFeeder::Start(fifo, c);
  if (!feeder) return base::Fail(feeder.error());
  bed->feeder = std::move(*feeder);
  ChildOptions options;
  options.argv = {"snapserver", "--config", configPath};
  // No option turns its mDNS announcement off: without a system bus it
  // cannot reach an avahi-daemon, so it announces nothing.
  options.env = {{"HOME", bed->dir->File("home")},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bed->dir->File("no-system-bus")}};
  auto server = Child::Start(std::move(options));
  if (!server) return base::Fail("start snapserver", server.error());
  bed->server = std::move(*server);
  if (auto ok = bed->server->WaitForLine("Creating stream acceptor", kServerStartTimeout); !ok) {
    return base::Fail(ok.error());
  }
  return bed;
}

// ---- What is measured: ours, or snapclient.

struct Contender {
  std::string name;
  std::function<base::Result<std::unique_ptr<Child>>()> start;
  // Until it plays the case's format; the line that says so.
  std::function<base::Result<std::string>(Child&)> waitUntilPlaying;
  // Ours has to end well after SIGTERM; snapclient 0.26 may crash while it
  // ends (seen with FLAC), which is noted, not held against the run.
  bool mustEndWell = true;
};

Contender ours(const Bed& bed, const Case& c, const Settings& settings) {
  return {.name = "ours",
          .start = [&bed, &settings] { return startPlayer(bed, settings, {}); },
          .waitUntilPlaying =
              [&c](Child& player) { return waitUntilPlaying(player, c, kPlayStartTimeout); }};
}

Contender snapclient(const SnapBed& bed, const Case& c, const Settings& settings) {
  const auto start = [&bed, &settings]() -> base::Result<std::unique_ptr<Child>> {
    ChildOptions options;
    options.argv = {"snapclient", "--host", "127.0.0.1", "--port",        std::to_string(bed.port),
                    "--player",   "pulse",  "--hostID",  "program-bench", "--logsink",
                    "stdout"};
    options.env = {{"HOME", bed.dir->File("home")}};
    auto client = startMeasured(std::move(options), settings);
    if (!client) return base::Fail("start snapclient", client.error());
    return client;
  };
  const auto wait = [&c](Child& client) -> base::Result<std::string> {
    constexpr std::string_view kCodec = "Codec: ";
    if (auto ok = client.WaitForLine(kCodec, kPlayStartTimeout); !ok) return base::Fail(ok.error());
    const std::string line = lineWith(client.Output(), kCodec).value_or("");
    const std::string expected = fmt::format("{}{}, sampleformat: {}:{}:{}", kCodec, c.codec,
                                             kSampleRate, c.bitDepth, kChannels);
    if (line.find(expected) == std::string::npos) {
      return base::Fail(fmt::format("snapclient plays another format: \"{}\"", line));
    }
    if (auto ok = client.WaitForLine("(PulsePlayer) Start", kPlayStartTimeout); !ok) {
      return base::Fail(ok.error());
    }
    if (auto ok = checkInterrupted(); !ok) return base::Fail(ok.error());
    return line.substr(line.find(kCodec));
  };
  return {.name = "snapclient", .start = start, .waitUntilPlaying = wait, .mustEndWell = false};
}

// ---- The /proc measurement.

struct Measurement {
  std::string streamLine;
  Figures figures;
  std::string sound;                     // what the null sink played after the window
  std::optional<base::Error> stopError;  // the figures stand, but the program did not end well
};

// A second of the null sink's monitor, while `child` goes on playing: the
// figures are only worth something if that was the tone.
base::Result<std::string> checkSound(const PulseServer& pulse, const Child& child) {
  const double toneHz = trial::TrialConfig{}.toneHz;
  auto recorder = pulse.Record(kChannels, kSampleRate);
  if (!recorder) return base::Fail("record the null sink", recorder.error());
  if (auto ok = waitWhileRunning(child, kSoundCheck); !ok) return base::Fail(ok.error());
  auto recording = (*recorder)->Finish();
  if (!recording) return base::Fail("record the null sink", recording.error());
  const device::testbeds::ToneReport tone =
      device::testbeds::AnalyzeTone(recording->Channel(0), kSampleRate, toneHz);
  if (std::abs(tone.frequencyHz - toneHz) > toneHz / 100 || tone.amplitude < 0.1) {
    return base::Fail(fmt::format("the null sink did not play the {} Hz tone: {}", toneHz,
                                  device::testbeds::Describe(tone)));
  }
  return fmt::format("{:.1f} Hz at {:.2f} of full scale, {} gaps", tone.frequencyHz, tone.amplitude,
                     tone.gaps.size());
}

base::Result<Measurement> measure(const Contender& who, const PulseServer& pulse,
                                  const Settings& settings) {
  std::unique_ptr<Child> child;
  Measurement measurement;
  const auto run = [&]() -> base::Status {
    auto started = who.start();
    if (!started) return base::Fail(started.error());
    child = std::move(*started);
    auto line = who.waitUntilPlaying(*child);
    if (!line) return base::Fail(line.error());
    measurement.streamLine = *line;
    if (auto ok = waitWhileRunning(*child, settings.warmup); !ok) return ok;
    auto first = readProcess(child->pid());
    if (!first) return base::Fail(first.error());
    if (auto ok = waitWhileRunning(*child, settings.window); !ok) return ok;
    auto last = readProcess(child->pid());
    if (!last) return base::Fail(last.error());
    measurement.figures = compare(*first, *last);
    auto sound = checkSound(pulse, *child);
    if (!sound) return base::Fail(sound.error());
    measurement.sound = *sound;
    return {};
  };
  const base::Status result = run();
  const base::Status stopped = stopMeasured(child, kStopGrace);
  if (!result) return base::Fail(fmt::format("{}", who.name), result.error());
  if (!stopped) measurement.stopError = stopped.error();
  return measurement;
}

base::Result<Measurement> measureOurs(const Case& c, const Settings& settings) {
  auto bed = startBed(c, settings);
  if (!bed) return base::Fail(bed.error());
  return measure(ours(*bed, c, settings), *bed->pulse, settings);
}

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024; }

double systemShare(const Figures& f) {
  return f.cpuPer60s > 0 ? 100 * f.systemPer60s / f.cpuPer60s : 0;
}

// `who` names the program and round in side-by-side runs; empty: ours alone.
void printMeasurement(const Case& c, const Settings& settings, const Measurement& m,
                      const std::string& who = "") {
  const Figures& f = m.figures;
  fmt::print("{}{}: {}, {:.1f} s measured after {} s of warm-up{}\n", c.name,
             who.empty() ? "" : " " + who, m.streamLine, f.windowSeconds, settings.warmup.count(),
             settings.cpus ? fmt::format(", on CPUs {}", settings.cpusText) : "");
  fmt::print("  CPU             {:.3f} s per 60 s of audio, run time of the threads\n",
             f.runPer60s);
  fmt::print("  user + sys      {:.3f} s per 60 s (user {:.3f}, sys {:.3f}: {:.0f} % sys)\n",
             f.cpuPer60s, f.userPer60s, f.systemPer60s, systemShare(f));
  fmt::print("  voluntary cs    {:.1f}/s, summed over the threads present at both ends\n",
             f.voluntaryPerSecond);
  fmt::print("  minor faults    {:.2f}/s\n", f.minorFaultsPerSecond);
  fmt::print("  RssAnon         {:.2f} MiB at the end ({:.2f} MiB at the start)\n",
             mib(f.rssAnonEndKib), mib(f.rssAnonStartKib));
  fmt::print("  threads         {}: {}\n", f.threadNames.size(), fmt::join(f.threadNames, ", "));
  if (!f.cameOrWent.empty()) {
    fmt::print("  during window   {} (+ started, - ended; not in the table)\n",
               fmt::join(f.cameOrWent, " "));
  }
  fmt::print("  sound           {}\n", m.sound);
  fmt::print("  {:<18} {:>3} {:>11} {:>10}\n", "thread", "n", "run s/60s", "vol cs/s");
  for (const ThreadFigures& t : f.byName) {
    fmt::print("  {:<18} {:>3} {:>11.3f} {:>10.1f}\n", t.name, t.count, t.runPer60s,
               t.voluntaryPerSecond);
  }
  // One word per value; names with commas would be ambiguous, none has one.
  std::vector<std::string> names = f.threadNames;
  for (std::string& name : names) std::ranges::replace(name, ' ', '_');
  std::string whoFields = who;
  std::ranges::replace(whoFields, ' ', '_');
  fmt::print(
      "program_bench case={}{} codec={} bit_depth={} sample_rate={} window_s={:.2f} "
      "run_s_per_60s={:.4f} cpu_s_per_60s={:.4f} user_s_per_60s={:.4f} sys_s_per_60s={:.4f} "
      "voluntary_cs_per_s={:.1f} "
      "threads={} rss_anon_kib={} minflt_per_s={:.2f} thread_names={}\n",
      c.name, who.empty() ? "" : " program=" + whoFields, c.codec, c.bitDepth, kSampleRate,
      f.windowSeconds, f.runPer60s, f.cpuPer60s, f.userPer60s, f.systemPer60s, f.voluntaryPerSecond,
      f.threadNames.size(), f.rssAnonEndKib, f.minorFaultsPerSecond, fmt::join(names, ","));
  std::fflush(stdout);
}

void printSummary(const std::vector<std::pair<Case, Measurement>>& done) {
  fmt::print("\n{:<8} {:>10} {:>10} {:>10} {:>8} {:>13} {:>10}\n", "case", "run s/60s", "u+s s/60s",
             "vol cs/s", "threads", "RssAnon MiB", "minflt/s");
  for (const auto& [c, m] : done) {
    const Figures& f = m.figures;
    fmt::print("{:<8} {:>10.3f} {:>10.3f} {:>10.1f} {:>8} {:>13.2f} {:>10.2f}\n", c.name,
               f.runPer60s, f.cpuPer60s, f.voluntaryPerSecond, f.threadNames.size(),
               mib(f.rssAnonEndKib), f.minorFaultsPerSecond);
  }
}

// ---- Side by side.

// The figures compared, each as ours / theirs.
struct Compared {
  std::string_view label;
  std::string_view key;  // in the machine-readable line
  double (*of)(const Figures&);
  int decimals;
};

const std::array<Compared, 6> kCompared = {{
    {"CPU s/60s (run)", "run", [](const Figures& f) { return f.runPer60s; }, 3},
    {"CPU s/60s (u+s)", "cpu", [](const Figures& f) { return f.cpuPer60s; }, 3},
    {"system share %", "sys_share", systemShare, 1},
    {"voluntary cs/s", "voluntary_cs", [](const Figures& f) { return f.voluntaryPerSecond; }, 1},
    {"threads", "threads",
     [](const Figures& f) { return static_cast<double>(f.threadNames.size()); }, 0},
    {"RssAnon MiB", "rss_anon", [](const Figures& f) { return mib(f.rssAnonEndKib); }, 2},
}};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void printRound(const Case& c, int round, int rounds, const Figures& ours, const Figures& theirs) {
  fmt::print("{:<30} {:>10} {:>10} {:>7}\n", fmt::format("{} round {}/{}", c.name, round, rounds),
             "ours", "snapclient", "ratio");
  for (const Compared& figure : kCompared) {
    const double a = figure.of(ours);
    const double b = figure.of(theirs);
    fmt::print("  {:<28} {:>10.{}f} {:>10.{}f} {:>7.2f}\n", figure.label, a, figure.decimals, b,
               figure.decimals, a / b);
  }
  std::fflush(stdout);
}

void printMedians(const Case& c, const std::vector<std::pair<Figures, Figures>>& rounds) {
  fmt::print("\n{}: ours / snapclient over {} rounds, median of the paired ratios\n", c.name,
             rounds.size());
  std::string fields;
  for (const Compared& figure : kCompared) {
    std::vector<double> ratios;
    for (const auto& [ours, theirs] : rounds) ratios.push_back(figure.of(ours) / figure.of(theirs));
    const double middle = median(ratios);
    fmt::print("  {:<18} {:>6.2f}   (rounds: {:.2f})\n", figure.label, middle,
               fmt::join(ratios, " "));
    fields += fmt::format(" {}_ratio={:.3f}", figure.key, middle);
  }
  fmt::print("program_bench side_by_side case={} rounds={}{}\n\n", c.name, rounds.size(), fields);
  std::fflush(stdout);
}

// Rounds of ours, then snapclient when `withTheirs`, into one null sink; the
// servers stay up throughout. False when a round failed.
bool sideBySide(const Case& c, const Settings& settings, bool withTheirs) {
  auto bed = startBed(c, settings);
  if (!bed) {
    fmt::print(stderr, "program_bench: {}: {}\n", c.name, bed.error());
    return false;
  }
  std::unique_ptr<SnapBed> snap;
  if (withTheirs) {
    auto started = startSnapBed(c);
    if (!started) {
      fmt::print(stderr, "program_bench: {}: snapserver: {}\n", c.name, started.error());
      return false;
    }
    snap = std::move(*started);
  }
  bool ok = true;
  std::vector<std::pair<Figures, Figures>> paired;
  for (int round = 1; round <= settings.rounds && !interrupted.load(); ++round) {
    std::optional<Figures> figures[2];
    std::vector<Contender> contenders = {ours(*bed, c, settings)};
    if (snap) contenders.push_back(snapclient(*snap, c, settings));
    for (size_t i = 0; i < contenders.size() && !interrupted.load(); ++i) {
      const std::string who =
          fmt::format("{} round {}/{}", contenders[i].name, round, settings.rounds);
      auto result = measure(contenders[i], *bed->pulse, settings);
      if (!result) {
        fmt::print(stderr, "program_bench: {} {}: {}\n", c.name, who, result.error());
        ok = false;
        continue;
      }
      printMeasurement(c, settings, *result, who);
      if (result->stopError && contenders[i].mustEndWell) {
        fmt::print(stderr, "program_bench: {} {}: {}\n", c.name, who, *result->stopError);
        ok = false;
      } else if (result->stopError) {
        fmt::print("  stop            {}\n",
                   result->stopError->Message().substr(0, result->stopError->Message().find(';')));
      }
      figures[i] = result->figures;
    }
    if (figures[0] && figures[1]) {
      printRound(c, round, settings.rounds, *figures[0], *figures[1]);
      paired.emplace_back(*figures[0], *figures[1]);
    }
  }
  if (!paired.empty()) printMedians(c, paired);
  return ok;
}

// ---- Callgrind.

struct Profile {
  std::string streamLine;
  double secondsPlayed = 0;
  uint64_t instructions = 0;
  // What the player logged while playing about audio that came late or was
  // dropped or corrected: under valgrind it may fall behind real time.
  std::vector<std::string> fallingBehind;
};

// The event total of a callgrind output file: its "totals:" line, else its
// "summary:" line; the first event is Ir.
base::Result<uint64_t> callgrindInstructions(const std::string& path) {
  auto text = readText(path);
  if (!text) return base::Fail(text.error());
  for (const std::string_view key : {"totals:", "summary:"}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(key)) continue;
      std::string_view value = std::string_view(line).substr(key.size());
      value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
      return parseNumber<uint64_t>(value.substr(0, value.find(' ')),
                                   fmt::format("{} {}", path, key));
    }
  }
  return base::Fail(fmt::format("{}: neither a totals: nor a summary: line", path));
}

bool aboutLateAudio(std::string_view line) {
  constexpr std::array<std::string_view, 4> kSigns = {"late", "dropp", "resync", "underrun"};
  return std::ranges::any_of(kSigns, [&](std::string_view sign) { return line.contains(sign); });
}

base::Result<Profile> runCallgrind(const Case& c, const Settings& settings) {
  if (auto version = device::testbeds::RunProgram({"valgrind", "--version"}, seconds(30));
      !version) {
    return base::Fail("--callgrind needs valgrind (apt-get install valgrind)", version.error());
  }
  auto bed = startBed(c, settings);
  if (!bed) return base::Fail(bed.error());
  const std::string outFile = bed->dir->File("callgrind.out");
  std::unique_ptr<Child> player;
  Profile result;
  const auto run = [&]() -> base::Status {
    auto started = startPlayer(
        *bed, settings, {"valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + outFile});
    if (!started) return base::Fail(started.error());
    player = std::move(*started);
    auto line = waitUntilPlaying(*player, c, kCallgrindPlayStartTimeout);
    if (!line) return base::Fail(line.error());
    result.streamLine = *line;
    const auto from = Clock::now();
    const size_t logFrom = player->Output().size();
    if (auto ok = waitWhileRunning(*player, settings.window); !ok) return ok;
    result.secondsPlayed = std::chrono::duration<double>(Clock::now() - from).count();
    std::istringstream lines(player->Output().substr(logFrom));
    for (std::string line; std::getline(lines, line);) {
      if (aboutLateAudio(line)) result.fallingBehind.push_back(std::move(line));
    }
    return {};
  };
  const base::Status ran = run();
  // Callgrind writes its file once the player has ended.
  const base::Status stopped = stopMeasured(player, kCallgrindStopGrace);
  if (!ran) return base::Fail(ran.error());
  if (!stopped) return base::Fail(stopped.error());
  auto instructions = callgrindInstructions(outFile);
  if (!instructions) return base::Fail(instructions.error());
  result.instructions = *instructions;
  return result;
}

void printProfile(const Case& c, const Settings& settings, const Profile& p) {
  const double perSecond = static_cast<double>(p.instructions) / p.secondsPlayed;
  fmt::print("{} under callgrind: {}, {:.1f} s played{}\n", c.name, p.streamLine, p.secondsPlayed,
             settings.cpus ? fmt::format(", on CPUs {}", settings.cpusText) : "");
  fmt::print(
      "  Ir              {} in the whole run, start-up and stop included (user space only)\n",
      p.instructions);
  fmt::print("  Ir per second   {:.4g} of audio\n", perSecond);
  fmt::print("  player log      {} lines about late, dropped or corrected audio{}\n",
             p.fallingBehind.size(), p.fallingBehind.empty() ? "" : "; the last:");
  const size_t shown = std::min<size_t>(p.fallingBehind.size(), 5);
  for (size_t i = p.fallingBehind.size() - shown; i < p.fallingBehind.size(); ++i) {
    fmt::print("    {}\n", p.fallingBehind[i]);
  }
  fmt::print(
      "program_bench case={} mode=callgrind codec={} bit_depth={} sample_rate={} "
      "seconds_played={:.2f} ir={} ir_per_audio_s={:.0f}\n",
      c.name, c.codec, c.bitDepth, kSampleRate, p.secondsPlayed, p.instructions, perSecond);
  std::fflush(stdout);
}

// ---- Set-up.

// The build tree's own programs: this one lives in <build>/bench.
std::string besideBuild(std::string_view relative) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(relative);
  return (self.parent_path().parent_path() / relative).string();
}

base::Status checkProgram(const std::string& path, std::string_view option) {
  if (access(path.c_str(), X_OK) != 0) {
    return base::Fail(fmt::format("{} ({}): {}", path, option, std::strerror(errno)));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags;
  const std::string* only =
      flags.Text("case", "", "run only this case: pcm16, flac16 or flac24 (all at 48 kHz stereo)");
  const int32_t* windowSeconds = flags.Int(
      "seconds", 60, "seconds of the measuring window (with --callgrind, of play; 30 is plenty)");
  const int32_t* warmupSeconds =
      flags.Int("warmup", 5, "seconds played before the measuring window opens");
  const std::string* player = flags.Text("player", besideBuild("app/tessavox-player"),
                                         "the tessavox-player program to measure");
  const std::string* server =
      flags.Text("server", besideBuild("tools/trial-server/tessavox-trial-server"),
                 "the tessavox-trial-server program that streams the tone");
  const std::string* cpus =
      flags.Text("cpus", "", "run the player on these CPUs only, as taskset -c takes them (0,1)");
  const bool* together = flags.Bool(
      "side-by-side",
      "beside ours, run Debian's snapclient playing the same tone from snapserver into the same "
      "null sink on the same CPUs, in alternating rounds, and print the ratios ours / "
      "snapclient (cases pcm16 and flac16)");
  const int32_t* rounds =
      flags.Int("rounds", 5, "with --side-by-side, the rounds of ours and then snapclient");
  const bool* callgrind = flags.Bool(
      "callgrind",
      "instead, run the player under valgrind --tool=callgrind and report the instructions per "
      "second of audio (user space; --seconds 30 suggested); slow: valgrind runs the player many "
      "times slower and takes a while to start it and to write the profile");
  if (const auto status = base::ParseCommandLine(flags, std::span(argv, argc), std::cerr)) {
    return *status;
  }

  Settings settings{.player = *player,
                    .server = *server,
                    .window = seconds(*windowSeconds),
                    .warmup = seconds(*warmupSeconds),
                    .cpus = std::nullopt,
                    .cpusText = *cpus,
                    .rounds = *rounds};
  if (*windowSeconds <= 0 || *warmupSeconds < 0 || *rounds <= 0) {
    fmt::print(stderr,
               "program_bench: --seconds and --rounds must be positive, --warmup not negative\n");
    return 2;
  }
  if (*together && *callgrind) {
    fmt::print(stderr, "program_bench: --side-by-side or --callgrind, not both\n");
    return 2;
  }
  if (!cpus->empty()) {
    auto set = parseCpuList(*cpus);
    if (!set) {
      fmt::print(stderr, "program_bench: {}\n", set.error());
      return 2;
    }
    settings.cpus = *set;
  }
  for (const auto& [path, option] :
       {std::pair{settings.player, "--player"}, std::pair{settings.server, "--server"}}) {
    if (auto ok = checkProgram(path, option); !ok) {
      fmt::print(stderr, "program_bench: {}\n", ok.error());
      return 2;
    }
  }
  std::vector<Case> cases;
  std::ranges::copy_if(kCases, std::back_inserter(cases), [&](const Case& c) {
    // snapserver's pipe source is fed 16-bit samples.
    return (only->empty() || c.name == *only) && (!*together || c.bitDepth == 16);
  });
  if (cases.empty()) {
    fmt::print(stderr, "program_bench: no case named {} ({})\n", *only,
               *together ? "pcm16, flac16 with --side-by-side" : "pcm16, flac16, flac24");
    return 2;
  }

  fmt::print("program_bench: {}\n", settings.player);
  std::fflush(stdout);
  installInterruptHandler();
  int status = 0;
  if (*together) {
    const bool withTheirs = snapcastInstalled();
    if (!withTheirs) {
      fmt::print(
          "program_bench: snapserver or snapclient is not installed (apt-get install snapserver "
          "snapclient): ours alone\n");
    }
    for (const Case& c : cases) {
      if (!interrupted.load() && !sideBySide(c, settings, withTheirs)) status = 1;
    }
    return interrupted.load() ? 130 : status;
  }
  std::vector<std::pair<Case, Measurement>> measured;
  for (const Case& c : cases) {
    if (interrupted.load()) break;
    if (*callgrind) {
      auto result = runCallgrind(c, settings);
      if (result) {
        printProfile(c, settings, *result);
        continue;
      }
      fmt::print(stderr, "program_bench: {}: {}\n", c.name, result.error());
      status = 1;
      continue;
    }
    auto result = measureOurs(c, settings);
    if (!result) {
      fmt::print(stderr, "program_bench: {}: {}\n", c.name, result.error());
      status = 1;
      continue;
    }
    printMeasurement(c, settings, *result);
    if (result->stopError) {
      fmt::print(stderr, "program_bench: {}: {}\n", c.name, *result->stopError);
      status = 1;
    }
    measured.emplace_back(c, std::move(*result));
  }
  if (measured.size() > 1) printSummary(measured);
  return interrupted.load() ? 130 : status;
}
