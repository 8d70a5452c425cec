/*
 * Sets up the sound test beds and drives them. Each bed makes a private temporary directory,
 * starts its server as a Child, and waits for a sign that it is ready: a line of output, a tool's
 * answer, or the first bytes in a file. It then runs the script's "env" mode and copies the
 * printed export lines into this process's environment. Servers keep their Child, and the JACK bed
 * also keeps its launch function, so that the destructor and Restart can stop the server and start
 * it again. Captures are written to files in the bed's directory and read back with ReadRaw or
 * ReadWav.
 */
#include "pkg/audio/device/testing/testbeds.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "pkg/base/format.h"

namespace tessavox::device::testbeds {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: the beds start on slow machines and under sanitizers.
constexpr milliseconds kStartTimeout = seconds(60);
// The time Child::Stop waits after SIGTERM before it sends SIGKILL.
constexpr milliseconds kStopGrace = seconds(20);

std::string script(std::string_view name) { return ScriptDir() + "/" + std::string(name); }

// Runs a script to its end and takes its whole output as export lines. If the program fails or the
// output does not parse, the environment is left as it was.
base::Status applyScript(std::vector<std::string> argv) {
  auto out = RunProgram(std::move(argv), kStartTimeout);
  if (!out) return base::Fail(out.error());
  return ApplyExports(*out);
}

// Until `path` holds at least one byte.
base::Status waitForBytes(const std::string& path, milliseconds timeout) {
  // Non-blocking, so the drain loop below ends once no events remain instead of waiting in read.
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Fail(fmt::format("inotify: {}", std::strerror(errno)));
  // The file counts as written only when it exists and its size is above zero.
  const auto done = [&] {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
  };
  base::Status result;
  // Watching first, then looking, so no write slips between the two.
  if (inotify_add_watch(fd, path.c_str(), IN_MODIFY) < 0) {
    result = base::Fail(fmt::format("watch {}: {}", path, std::strerror(errno)));
  }
  const auto deadline = task::Clock::now() + timeout;
  while (result && !done()) {
    // The time left is worked out again on every round, so repeated wake-ups can never wait past
    // the one deadline.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - task::Clock::now());
    if (left.count() <= 0) {
      result = base::Fail(fmt::format("nothing written to {} within {} ms", path, timeout.count()));
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // A zero return means the time ran out, and the next round then fails on left <= 0. After a
    // wake-up the queued events are drained, so the next poll blocks again, and the loop checks
    // the size once more.
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (read(fd, events, sizeof events) > 0) {
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace

}  // namespace tessavox::device::testbeds

// For ThreadSanitizer in every program that uses the beds: libpulse, which is
// not instrumented, hands its lazily made mutexes, its recycled shared memory
// blocks and its recycled packets (from one connection's thread to another's)
// between threads through atomics of its own. Only races whose stacks pass
// through these functions are suppressed, so races in callbacks that libpulse
// calls are still reported.
extern "C" const char* __tsan_default_suppressions() {
  // ThreadSanitizer's suppression format: one "race:" entry per line, each naming a function to
  // match in a race's stacks.
  return "race:pa_mutex_lock\n"
         "race:pa_srbchannel_read\n"
         "race:pa_srbchannel_write\n"
         "race:pa_packet_new_data\n";
}

namespace tessavox::device::testbeds {

// Both values are macros that the build must define, or this does not compile.
std::string ScriptDir() { return TESSAVOX_TESTBED_SCRIPTS; }
std::string AlsaPacedPlugin() { return TESSAVOX_ALSA_PACED_PLUGIN; }

void SetEnv(const std::string& name, const std::string& value) {
  // The final argument 1 replaces any existing value rather than keeping it.
  setenv(name.c_str(), value.c_str(), 1);
}

// The name is the text between "export " and the first '=', and the value is the rest of the line,
// taken as it stands with no unquoting. For "export A=b=c\n\nexport X=" the result is (A, "b=c")
// and (X, ""). Blank lines are skipped, and a last line without a newline is still read. Any other
// line fails the whole parse.
base::Result<Environment> ParseExports(std::string_view text) {
  constexpr std::string_view kExport = "export ";
  Environment env;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (!line.starts_with(kExport) || eq == std::string_view::npos) {
      return base::Fail(fmt::format("not an export line: {}", line));
    }
    env.emplace_back(line.substr(kExport.size(), eq - kExport.size()), line.substr(eq + 1));
  }
  return env;
}

// The whole text is parsed before any variable is set, so a bad line sets nothing.
base::Status ApplyExports(std::string_view text) {
  auto env = ParseExports(text);
  if (!env) return base::Fail(env.error());
  for (const auto& [name, value] : *env) SetEnv(name, value);
  return {};
}

void NoPulse() { SetEnv("PULSE_SERVER", "unix:/nonexistent/tessavox/pulse/native"); }

// When TMPDIR is unset or empty, /tmp is used. mkdtemp replaces the XXXXXX in pattern in place, so
// pattern becomes the path of the new directory.
base::Result<std::unique_ptr<TempDir>> TempDir::New() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessavox-sound-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  return std::unique_ptr<TempDir>(new TempDir(std::move(pattern)));
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload is used so that a failed removal cannot throw from a destructor.
  std::filesystem::remove_all(path_, ec);
}

Recorder::Recorder(std::unique_ptr<Child> child, std::string path, uint32_t channels,
                   uint32_t sampleRate)
    : child_(std::move(child)), path_(std::move(path)), channels_(channels), rate_(sampleRate) {}

// Stopping parec comes first so that its file holds the whole capture. The exit status is not
// checked: only an error from Stop fails. The bytes are read as F32 with the channel count and
// rate given to Record.
base::Result<Recording> Recorder::Finish() {
  if (auto status = child_->Stop(kStopGrace); !status) return base::Fail(status.error());
  return ReadRaw(path_, SampleFormat::kF32, channels_, rate_);
}

namespace {

base::Result<std::unique_ptr<Child>> runPulse(const std::string& dir) {
  // No stdoutPath is given, so the output goes through the pipe, which is what WaitForLine scans.
  auto server = Child::Start(ChildOptions{{"bash", script("pulseaudio.sh"), "run", dir}, {}, {}});
  if (!server) return base::Fail(server.error());
  if (auto ok = (*server)->WaitForLine("Daemon startup complete", kStartTimeout); !ok) {
    return base::Fail("start pulseaudio", ok.error());
  }
  return server;
}

}  // namespace

// The order matters. The directory comes first, then the server running in it, then the env script
// for that same directory. If any step fails, the unique_ptrs already made stop the server and
// remove the directory.
base::Result<std::unique_ptr<PulseServer>> PulseServer::Start() {
  auto dir = TempDir::New();
  if (!dir) return base::Fail(dir.error());
  auto server = runPulse((*dir)->path());
  if (!server) return base::Fail(server.error());
  if (auto ok = applyScript({"bash", script("pulseaudio.sh"), "env", (*dir)->path()}); !ok) {
    return base::Fail(ok.error());
  }
  // This is read after the exports are applied, so a value that the script exports is seen here.
  // If it is unset, the sink name is empty.
  const char* sink = std::getenv("TESSAVOX_PULSE_SINK");
  return std::unique_ptr<PulseServer>(
      new PulseServer(std::move(*dir), std::move(*server), sink != nullptr ? sink : ""));
}

// A destructor cannot report failure, so Stop's result is dropped.
PulseServer::~PulseServer() { (void)server_->Stop(kStopGrace); }

// The new server reuses the same directory, so clients find it at the same address. If the start
// fails, server_ still holds the stopped Child.
base::Status PulseServer::Restart() {
  if (auto status = server_->Stop(kStopGrace); !status) return base::Fail(status.error());
  auto server = runPulse(dir_->path());
  if (!server) return base::Fail(server.error());
  server_ = std::move(*server);
  return {};
}

base::Status PulseServer::Pause() { return server_->Pause(); }

base::Status PulseServer::Resume() { return server_->Signal(SIGCONT); }

base::Result<std::unique_ptr<Recorder>> PulseServer::Record(uint32_t channels,
                                                            uint32_t sampleRate) const {
  // The counter is shared by all PulseServer objects and is atomic, so each capture in this
  // process gets a file name of its own.
  static std::atomic<int> count{0};
  const std::string path = dir_->File(fmt::format("capture-{}.raw", count++));
  // parec writes into the file at path instead of a pipe, and standard error follows it there.
  auto child = Child::Start(
      ChildOptions{{"parec", "--device=" + sink_ + ".monitor", "--format=float32le",
                    fmt::format("--rate={}", sampleRate), fmt::format("--channels={}", channels),
                    "--raw", "--latency-msec=20"},
                   {},
                   path});
  if (!child) return base::Fail(child.error());
  // The null sink's monitor delivers silence while nothing plays, so the first
  // bytes mean the capture runs.
  if (auto ok = waitForBytes(path, kStartTimeout); !ok) {
    return base::Fail("parec", ok.error());
  }
  return std::make_unique<Recorder>(std::move(*child), path, channels, sampleRate);
}

namespace {

std::string jackName() {
  // The process ID keeps names apart between concurrent test programs, and the counter keeps them
  // apart within one program.
  static std::atomic<int> count{0};
  return fmt::format("tessavox-{}-{}", getpid(), count++);
}

}  // namespace

// Launches once now, then points this process at the server through the env script. The launch
// function is kept for Restart.
base::Result<std::unique_ptr<JackServer>> JackServer::startWith(std::unique_ptr<TempDir> dir,
                                                                std::string name, Launch launch) {
  auto server = launch();
  if (!server) return base::Fail("start jackd", server.error());
  if (auto ok = applyScript({"bash", script("jackd.sh"), "env", dir->path(), name}); !ok) {
    return base::Fail(ok.error());
  }
  return std::unique_ptr<JackServer>(
      new JackServer(std::move(dir), std::move(*server), std::move(name), std::move(launch)));
}

base::Result<std::unique_ptr<JackServer>> JackServer::Start() {
  auto dir = TempDir::New();
  if (!dir) return base::Fail(dir.error());
  std::string name = jackName();
  // path and name are captured by value because dir and name move into startWith. The TempDir then
  // lives in the JackServer, so the path stays valid for later launches.
  Launch launch = [path = (*dir)->path(), name]() -> base::Result<std::unique_ptr<Child>> {
    auto server =
        Child::Start(ChildOptions{{"bash", script("jackd.sh"), "run", path, name}, {}, {}});
    if (!server) return base::Fail(server.error());
    if (auto ok = (*server)->WaitForLine("ready", kStartTimeout); !ok)
      return base::Fail(ok.error());
    return server;
  };
  return startWith(std::move(*dir), std::move(name), std::move(launch));
}

base::Result<std::unique_ptr<JackServer>> JackServer::StartOnPacedAlsa(const std::string& onsets) {
  auto dir = TempDir::New();
  if (!dir) return base::Fail(dir.error());
  // Exports only runs the script and does not set anything. The onsets variable is added to this
  // copy, so only the jackd child gets it.
  auto env = AlsaTestbed::Exports();
  if (!env) return base::Fail(env.error());
  env->emplace_back(AlsaTestbed::kOnsetsVariable, onsets);
  std::string name = jackName();
  Launch launch = [env = std::move(*env), name]() -> base::Result<std::unique_ptr<Child>> {
    // Uses the paced PCM at kSampleRate with kPeriodFrames per period, and passes the ALSA exports
    // as the child's environment.
    auto server = Child::Start(
        ChildOptions{{"jackd", "-n", name, "-r", "-t", "2000", "-d", "alsa", "-P",
                      std::string(AlsaTestbed::kPacedPcm), "-r", fmt::format("{}", kSampleRate),
                      "-p", fmt::format("{}", kPeriodFrames), "-n", "2", "-o", "2"},
                     env,
                     {}});
    if (!server) return base::Fail(server.error());
    // jack_wait reports each failed try on standard error.
    if (auto ok = RunProgram({"jack_wait", "-s", name, "-w", "-t", "20"}, kStartTimeout); !ok) {
      return base::Fail(
          fmt::format("{}; jackd printed: {}", ok.error().Message(), (*server)->Output()));
    }
    return server;
  };
  return startWith(std::move(*dir), std::move(name), std::move(launch));
}

JackServer::~JackServer() { (void)server_->Stop(kStopGrace); }

base::Status JackServer::Restart() {
  if (auto status = server_->Stop(kStopGrace); !status) return base::Fail(status.error());
  // Runs the same launch again, so the server comes back under the same name. For the paced bed,
  // it also gets the same ALSA environment.
  auto server = launch_();
  if (!server) return base::Fail("start jackd", server.error());
  server_ = std::move(*server);
  return {};
}

base::Result<std::vector<std::string>> JackServer::Ports() const {
  auto out = RunProgram({"jack_lsp"}, kStartTimeout);
  if (!out) return base::Fail(out.error());
  std::vector<std::string> ports;
  std::string_view text = *out;
  // Each non-empty line is one port. When nl is npos, the substr takes the rest, so a last line
  // without a newline is kept.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl > 0) ports.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return ports;
}

base::Result<std::vector<std::string>> JackServer::DevicePorts() const {
  auto ports = Ports();
  if (!ports) return base::Fail(ports.error());
  std::vector<std::string> ours;
  for (const char* suffix : {":playback_1", ":playback_2"}) {
    // Takes the first matching port in jack_lsp's order. The result is always two names,
    // playback_1 then playback_2, or an error.
    const auto port = std::find_if(ports->begin(), ports->end(), [&](const std::string& p) {
      return p.starts_with("tessavox") && p.ends_with(suffix);
    });
    if (port == ports->end()) return base::Fail(fmt::format("no port {}", suffix));
    ours.push_back(*port);
  }
  return ours;
}

base::Result<uint32_t> JackServer::PlaybackLatency(const std::string& port) const {
  auto out = RunProgram({"jack_lsp", "-l", port}, kStartTimeout);
  if (!out) return base::Fail(out.error());
  // "\tport playback latency = [ MIN MAX ] frames" under the port's name.
  std::istringstream lines(*out);
  // Lines that do not start with a tab name a port, and the tab-indented lines under a name belong
  // to that port. inPort is true only under the requested port.
  bool inPort = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("\t")) {
      inPort = line == port;
      continue;
    }
    uint32_t min = 0, max = 0;
    if (inPort &&
        std::sscanf(line.c_str(), "\tport playback latency = [ %u %u ]", &min, &max) == 2) {
      // For "\tport playback latency = [ 960 1920 ] frames" under the port, this returns 1920.
      return max;
    }
  }
  return base::Fail(fmt::format("jack_lsp -l: no playback latency of {} in {}", port, *out));
}

base::Result<Recording> JackServer::Record(const std::vector<std::string>& ports,
                                           double seconds) const {
  static std::atomic<int> count{0};
  const std::string path = dir_->File(fmt::format("capture-{}.wav", count++));
  std::vector<std::string> argv = {"jack_rec", "-f", path, "-d", fmt::format("{}", seconds),
                                   "-b",       "32"};
  argv.insert(argv.end(), ports.begin(), ports.end());
  // The recording time is added to the start allowance. For seconds = 2.5 the limit is 60000 +
  // 2500 = 62500 ms.
  const auto limit = kStartTimeout + milliseconds(static_cast<int64_t>(seconds * 1000));
  if (auto out = RunProgram(std::move(argv), limit); !out) return base::Fail(out.error());
  return ReadWav(path);
}

// The env script receives the built plugin's path. If it fails, the directory is removed with dir.
base::Result<std::unique_ptr<AlsaTestbed>> AlsaTestbed::Apply() {
  auto dir = TempDir::New();
  if (!dir) return base::Fail(dir.error());
  if (auto ok = applyScript({"bash", script("alsa.sh"), "env", AlsaPacedPlugin()}); !ok) {
    return base::Fail(ok.error());
  }
  auto bed = std::unique_ptr<AlsaTestbed>(new AlsaTestbed(std::move(*dir)));
  // This points the test configuration at default.raw in the bed's own directory. The value is
  // only known once the directory exists.
  SetEnv("TESSAVOX_ALSA_CAPTURE", bed->DefaultCapturePath());
  return bed;
}

base::Status AlsaTestbed::ApplyWithoutDevices() {
  return applyScript({"bash", script("alsa.sh"), "env-without-devices"});
}

std::string AlsaTestbed::CapturePcm(std::string_view name) const {
  // For name "a.raw" this gives "tessavox_file:FILE=<dir>/a.raw".
  return fmt::format("{}:FILE={}", kFilePcm, CapturePath(name));
}

base::Result<Environment> AlsaTestbed::Exports() {
  auto out = RunProgram({"bash", script("alsa.sh"), "env", AlsaPacedPlugin()}, kStartTimeout);
  if (!out) return base::Fail(out.error());
  return ParseExports(*out);
}

// The log has one entry per line: "prepare", "start NS RATE" or "onset FRAME". Anything else
// fails, including a blank line, because what is then empty.
base::Result<std::vector<std::chrono::steady_clock::time_point>> ReadOnsets(
    const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> onsets;
  std::vector<uint64_t> waiting;  // frames of onsets since the last prepare, not yet started
  std::optional<std::pair<Clock::time_point, uint32_t>> started;  // and its rate
  const auto place = [&](uint64_t frame) {
    // The onset time is the start time plus frame / rate seconds. For "start 1000000000 48000" and
    // then "onset 24000", the onset is at 1.5 s on the steady clock.
    const auto ns = static_cast<int64_t>(frame * 1'000'000'000 / started->second);
    onsets.push_back(started->first + std::chrono::nanoseconds(ns));
  };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string what;
    fields >> what;
    if (what == "prepare") {
      // A new prepare drops the onsets still waiting and forgets the start, so onsets of a stream
      // that was prepared again before it started are left out.
      waiting.clear();
      started.reset();
    } else if (what == "start") {
      int64_t ns = 0;
      uint32_t rate = 0;
      if (!(fields >> ns >> rate) || rate == 0) {
        return base::Fail(fmt::format("{}: bad line {}", path, base::Quote(line)));
      }
      started.emplace(Clock::time_point(std::chrono::nanoseconds(ns)), rate);
      // Onsets logged before this start are timed against it. From here on, later onsets are
      // placed at once.
      for (uint64_t frame : waiting) place(frame);
      waiting.clear();
    } else if (what == "onset") {
      uint64_t frame = 0;
      if (!(fields >> frame)) {
        return base::Fail(fmt::format("{}: bad line {}", path, base::Quote(line)));
      }
      if (started) {
        place(frame);
      } else {
        waiting.push_back(frame);
      }
    } else {
      return base::Fail(fmt::format("{}: bad line {}", path, base::Quote(line)));
    }
  }
  return onsets;
}

}  // namespace tessavox::device::testbeds
