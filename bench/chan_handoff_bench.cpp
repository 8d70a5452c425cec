// Hand-off latency of decoded audio through a Chan: a producer task moves
// 20 ms buffers (48 kHz stereo, 1920 samples) into a queue of 10 that the
// benchmark thread drains. Latency is from just before Send to just after
// Recv on the monotonic clock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "pkg/task/chan.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace {

using tessavox::task::Chan;
using tessavox::task::Clock;
using tessavox::task::Signal;
using tessavox::task::Task;

constexpr std::size_t kSamples = 1920;
constexpr std::size_t kCapacity = 10;

struct Stamped {
  std::vector<int32_t> samples;
  Clock::time_point sent;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// pace zero: the producer sends as fast as the queue takes it (the queue
// stays full, so latency is mostly queueing); otherwise one item per pace.
void handOff(benchmark::State& state, Clock::duration pace) {
  Chan<Stamped> ch(kCapacity);
  const Signal stop;
  Task producer([&] {
    auto next = Clock::now();
    for (int32_t n = 0;; ++n) {
      if (pace != Clock::duration::zero()) {
        next += pace;
        std::this_thread::sleep_until(next);
      }
      Stamped item{std::vector<int32_t>(kSamples, n), Clock::now()};
      if (ch.Send(item, stop) != Chan<Stamped>::SendStatus::kSent) return;
    }
  });

  std::vector<Clock::duration> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    auto item = ch.Recv();
    const auto now = Clock::now();
    latencies.push_back(now - item->sent);
    benchmark::DoNotOptimize(item->samples.data());
  }
  stop.Fire();
  producer.Join();

  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return micros(
        latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]);
  };
  state.counters["median_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.SetItemsProcessed(state.iterations());
}

void BM_ChanHandOffSaturated(benchmark::State& state) { handOff(state, Clock::duration::zero()); }
void BM_ChanHandOffPaced1ms(benchmark::State& state) {
  handOff(state, std::chrono::milliseconds(1));
}

BENCHMARK(BM_ChanHandOffSaturated)
    ->Iterations(200000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChanHandOffPaced1ms)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
