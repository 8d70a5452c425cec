// What the protocol client costs in wake-ups while it plays: a scripted
// server in a child process streams 50 audio chunks a second (20 ms of 48 kHz
// stereo PCM each) over loopback and answers time exchanges, which a burst
// task asks for as the engine does (8 in a row, every 10 s, the first at
// once); a chunk taker stands in for the engine's chunk task. With the server
// in its own process, this process's counts are the client's and its
// consumers'.
//
// Counters, per second of streaming: voluntary context switches of the whole
// process (getrusage), of the threads that Connect started, and of the two
// consumers; and the number of threads that the client runs at the end. The
// label lists the client's threads and then the consumers by name, with
// their switches per second.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/protocol/client.h"
#include "pkg/protocol/json_reader.h"
#include "pkg/protocol/messages.h"
#include "pkg/protocol/testing/scripted_server.h"
#include "pkg/protocol/testing/thread_census.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"
#include "pkg/task/ticker.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
namespace pt = protocol::testing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kServeFlag = "--serve";
constexpr auto kChunkPeriod = 20ms;
constexpr std::size_t kChunkBytes = 960 * 2 * 2;
constexpr int kBurstSize = 8;
constexpr auto kBurstPeriod = 10s;
constexpr auto kReplyWait = 500ms;

// ---- The server's process ----

// Prints its address, then streams to the first connection until it ends.
int serve() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  auto server = pt::ScriptedServer::Start();
  if (!server) return 1;
  std::printf("%s\n", server->Addr().c_str());
  std::fflush(stdout);
  auto conn = server->Accept(std::chrono::hours(1));
  if (!conn) return 1;
  conn->StartPCM();
  const std::vector<std::uint8_t> data(kChunkBytes, 0x11);
  task::Ticker ticker(kChunkPeriod);
  const task::Signal never;
  while (ticker.Wait(never)) {
    if (!conn->Peer().WriteFrame(protocol::kAudioChunkFrame, conn->ServerMicros() + 100'000,
                                 data)) {
      break;
    }
  }
  return 0;
}

class ServerProcess {
 public:
  // This program again, with kServeFlag; empty Addr when it did not start.
  ServerProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    std::string name = "client_bench", flag(kServeFlag);
    char* argv[] = {name.data(), flag.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execv("/proc/self/exe", argv);
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
    ::close(out[0]);
    if (n > 0) addr_.assign(buffer, static_cast<std::size_t>(n) - 1);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& Addr() const { return addr_; }

 private:
  pid_t pid_ = -1;
  std::string addr_;
};

// ---- The client's process ----

std::int64_t processSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

std::map<pid_t, pt::ThreadInfo> threadsById(const std::set<pid_t>& ids) {
  std::map<pid_t, pt::ThreadInfo> out;
  for (auto& t : pt::Threads()) {
    if (ids.contains(t.Tid)) out.emplace(t.Tid, std::move(t));
  }
  return out;
}

std::set<pid_t> newSince(const std::set<pid_t>& before) {
  std::set<pid_t> out;
  for (pid_t id : pt::ThreadIds()) {
    if (!before.contains(id)) out.insert(id);
  }
  return out;
}

// Counts taken at the start of the window and compared at its end.
class SwitchWindow {
 public:
  explicit SwitchWindow(std::set<pid_t> ids)
      : ids_(std::move(ids)), start_(threadsById(ids_)), process_(processSwitches()) {}

  struct Rates {
    double process = 0;
    double threads = 0;
    std::vector<std::pair<std::string, double>> byThread;
  };
  Rates End(std::chrono::duration<double> elapsed) const {
    Rates r;
    r.process = static_cast<double>(processSwitches() - process_) / elapsed.count();
    for (const auto& [id, now] : threadsById(ids_)) {
      const auto was = start_.find(id);
      if (was == start_.end()) continue;
      const double rate =
          static_cast<double>(now.VoluntarySwitches - was->second.VoluntarySwitches) /
          elapsed.count();
      r.threads += rate;
      r.byThread.emplace_back(now.Name, rate);
    }
    return r;
  }

 private:
  std::set<pid_t> ids_;
  std::map<pid_t, pt::ThreadInfo> start_;
  std::int64_t process_;
};

void burst(protocol::Client& client) {
  while (client.TimeSyncResp.TryRecv()) {
  }
  for (int i = 0; i < kBurstSize; ++i) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (!client.SendTimeSync(std::chrono::duration_cast<std::chrono::microseconds>(now).count())) {
      return;
    }
    (void)client.TimeSyncResp.RecvFor(kReplyWait);
  }
}

void BM_ClientStreaming(benchmark::State& state) {
  const std::chrono::seconds window(state.range(0));
  const ServerProcess server;
  if (server.Addr().empty()) {
    state.SkipWithError("the server process did not start");
    return;
  }
  const std::set<pid_t> before = pt::ThreadIds();
  auto client = protocol::NewClient(
      {.ServerAddr = server.Addr(), .ClientID = "bench", .Name = "bench", .Version = 1});
  if (auto st = client->Connect(); !st) {
    state.SkipWithError(std::string(st.error().Message()).c_str());
    return;
  }
  const std::set<pid_t> clientThreads = newSince(before);

  std::atomic<std::int64_t> chunks{0};
  const task::Signal streaming;
  const std::set<pid_t> beforeConsumers = pt::ThreadIds();
  task::Task chunkTaker("bench-chunks", [&] {
    while (client->AudioChunks.Recv(client->Done())) {
      ++chunks;
      streaming.Fire();
    }
  });
  task::Task bursts("bench-bursts", [&] {
    task::Ticker ticker(kBurstPeriod);
    burst(*client);
    while (ticker.Wait(client->Done())) burst(*client);
  });
  const std::set<pid_t> consumers = newSince(beforeConsumers);
  if (!streaming.WaitFor(pt::kPatience)) {
    state.SkipWithError("no audio arrived");
    client->Close();
    return;
  }

  for (auto _ : state) {
    const SwitchWindow ofClient(clientThreads), ofConsumers(consumers);
    const std::int64_t chunksBefore = chunks;
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    const auto c = ofClient.End(elapsed);
    const auto k = ofConsumers.End(elapsed);
    state.counters["process_cs/s"] = c.process;
    state.counters["client_cs/s"] = c.threads;
    state.counters["consumers_cs/s"] = k.threads;
    // Also any that the client started since Connect.
    std::size_t started = 0;
    for (pid_t id : newSince(before)) started += consumers.contains(id) ? 0 : 1;
    state.counters["client_threads"] = static_cast<double>(started);
    state.counters["chunks/s"] = static_cast<double>(chunks - chunksBefore) / elapsed.count();
    std::string label;
    for (const auto& r : {c, k}) {
      for (const auto& [name, rate] : r.byThread) label += fmt::format("{}:{:.0f} ", name, rate);
    }
    state.SetLabel(label);
  }
  client->Close();
}

BENCHMARK(BM_ClientStreaming)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

// What one text message of the largest size costs the reader's parse: a
// megabyte of nesting that the depth check turns away only at its last
// byte; a megabyte title, for comparison; and a megabyte of lists nested
// half a million deep as the JSON library alone parses it.
enum HostileCase { kDeep, kLongTitle, kDeepUnchecked };

void BM_ParseLargestMessage(benchmark::State& state) {
  const auto which = static_cast<HostileCase>(state.range(0));
  // Turned away only at its end: the depth check reads all of it.
  std::string deep;
  const std::string level(protocol::json::kMaxDepth, '[');
  const std::string close(protocol::json::kMaxDepth, ']');
  while (deep.size() + 3 * level.size() < protocol::readLimit) deep += level + close;
  deep += level + "[";
  // Valid JSON: half a megabyte of lists, one in the other.
  const std::string nested =
      std::string(protocol::readLimit / 2, '[') + std::string(protocol::readLimit / 2, ']');
  const std::string title = R"({"type":"server/state","payload":{"metadata":{"title":")" +
                            std::string(protocol::readLimit - 64, 'x') + R"("}}})";
  for (auto _ : state) {
    if (which == kDeepUnchecked) {
      benchmark::DoNotOptimize(protocol::json::Value::parse(nested, nullptr, false));
    } else {
      benchmark::DoNotOptimize(protocol::json::Parse(which == kDeep ? deep : title));
    }
  }
  state.SetLabel(which == kDeep        ? "1 MiB nested"
                 : which == kLongTitle ? "1 MiB title"
                                       : "1 MiB nested, unchecked");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(protocol::readLimit));
}

BENCHMARK(BM_ParseLargestMessage)
    ->Arg(kDeep)
    ->Arg(kLongTitle)
    ->Arg(kDeepUnchecked)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessavox

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == tessavox::kServeFlag) return tessavox::serve();
  // The client's lines would break up the table.
  tessavox::base::SetLogDestination(tessavox::base::LogDestination::kFile,
                                    ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
