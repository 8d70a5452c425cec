// CPU that the output sinks spend per second of 48 kHz stereo audio.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/audio/device/device.h"
#include "pkg/audio/output/aplay.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/playout_timeline.h"
#include "pkg/audio/output/rate_converter.h"
#include "pkg/audio/output/testing/pulled_context.h"
#include "pkg/base/local_clock.h"
#include "pkg/base/log.h"

namespace tessavox::output {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr std::size_t kFrames = 960;  // 20 ms, one device period
constexpr double kBuffersPerSecond = 50.0;

std::vector<int32_t> tone() {
  std::vector<int32_t> samples(kFrames * kChannels);
  for (std::size_t f = 0; f < kFrames; ++f) {
    const auto s = static_cast<int32_t>(4194304 * std::sin(2 * M_PI * 1000.0 * f / kRate));
    samples[2 * f] = s;
    samples[2 * f + 1] = s;
  }
  return samples;
}

void quietLog() {
  static const bool done = [] {
    base::SetLogDestination(base::LogDestination::kFile, ::open("/dev/null", O_WRONLY));
    return true;
  }();
  (void)done;
}

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The data callback's timing work alone for one 20 ms period: taking the
// frames from the ring as they come (range 0) or aligned to their play time
// and followed (range 1).
void BM_PlayoutTimelineFill(benchmark::State& state) {
  const bool timed = state.range(0) != 0;
  RingBuffer ring(kRate * kChannels * 80 / 1000);
  PlayoutTimeline timeline(kRate, kChannels);
  const std::vector<int32_t> samples = tone();
  std::vector<int32_t> out(samples.size());
  constexpr int64_t kPeriodNs = 20'000'000;
  int64_t due = 1'000'000'000;
  for (auto _ : state) {
    timeline.Mark(ring.WrittenCount(), timed ? due : PlayoutTimeline::kUntimed);
    ring.Write(samples);
    // Leaves 0.1 ms late: the follower has something to do.
    timeline.Fill(ring, out, due + 100'000, due - 40'000'000);
    due += kPeriodNs;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlayoutTimelineFill)->ArgName("timed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The writer's rate converter for one 20 ms buffer: untouched at a ratio of
// one (range 0), resampling at +1000 ppm (range 1) and at a ratio that keeps
// moving within ±2000 ppm (range 2); cpu_ms_per_audio_s is the CPU it takes
// per second of audio.
void BM_RateConverterPerBuffer(benchmark::State& state) {
  const int64_t mode = state.range(0);
  auto converter = std::move(*RateConverter::New(kRate, kChannels));
  const std::vector<int32_t> samples = tone();
  int64_t due = 1'000'000'000;
  int64_t n = 0;
  const double cpuBefore = cpuSeconds(RUSAGE_THREAD);
  for (auto _ : state) {
    double ratio = 1.0;
    if (mode == 1) ratio = 1.001;
    if (mode == 2) ratio = 1 + 2000e-6 * std::sin(static_cast<double>(n) / 50);
    const RateConverter::Converted out = converter->Convert(samples, due, ratio);
    benchmark::DoNotOptimize(out.samples.data());
    due += 20'000'000;
    ++n;
  }
  const double audioSeconds = static_cast<double>(n) / kBuffersPerSecond;
  state.counters["cpu_ms_per_audio_s"] =
      (cpuSeconds(RUSAGE_THREAD) - cpuBefore) * 1e3 / std::max(audioSeconds, 1e-9);
}
BENCHMARK(BM_RateConverterPerBuffer)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

// Volume, meter, ring and the callback's packing for one 20 ms buffer; timed
// (range 1): the play time is kept and the callback is told the device's
// delay, so that it aligns and follows.
void BM_MiniaudioSinkPerBuffer(benchmark::State& state) {
  quietLog();
  const auto bitDepth = static_cast<int32_t>(state.range(0));
  const bool timed = state.range(1) != 0;
  auto pulled = std::make_shared<testing::PulledDevice>();
  Miniaudio sink("", testing::PulledFactory(pulled));
  if (!sink.Open(kRate, kChannels, bitDepth)) {
    state.SkipWithError("open failed");
    return;
  }
  sink.SetVolume(50);
  const std::vector<int32_t> samples = tone();
  std::vector<std::byte> out(kFrames * kChannels * static_cast<std::size_t>(bitDepth / 8));
  constexpr auto kDelay = std::chrono::milliseconds(40);
  // Each buffer is due just as the callback hands it over.
  auto playAt = base::LocalNow() + kDelay;
  for (auto _ : state) {
    const base::Status written = timed ? sink.WriteAt(samples, playAt) : sink.Write(samples);
    if (!written) state.SkipWithError("write failed");
    pulled->onData(out, kFrames, timed ? kDelay : device::kUnknownDelay);
    playAt = base::LocalNow() + kDelay;
    benchmark::DoNotOptimize(out.data());
  }
  // Seconds of audio handled per second of CPU; its inverse is the CPU
  // share of one core that playback costs.
  state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / kBuffersPerSecond, benchmark::Counter::kIsRate);
  (void)sink.Close();
}
BENCHMARK(BM_MiniaudioSinkPerBuffer)
    ->ArgNames({"bits", "timed"})
    ->ArgsProduct({{16, 24, 32}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The whole sink on the real null backend, paced in real time: the process's
// CPU over the wall time of the audio.
void BM_MiniaudioNullBackendRealTime(benchmark::State& state) {
  quietLog();
  Miniaudio sink("", [] {
    const device::Backend null[] = {device::Backend::kNull};
    return device::Context::New(null);
  });
  if (!sink.Open(kRate, kChannels, 16)) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<int32_t> samples = tone();
  constexpr int kSeconds = 2;
  for (auto _ : state) {
    const double before = cpuSeconds(RUSAGE_SELF);
    for (int i = 0; i < kSeconds * 50; ++i) (void)sink.Write(samples);
    state.counters["cpu_ms_per_audio_s"] = (cpuSeconds(RUSAGE_SELF) - before) * 1000 / kSeconds;
  }
  (void)sink.Close();
}
BENCHMARK(BM_MiniaudioNullBackendRealTime)->Iterations(1)->Unit(benchmark::kMillisecond);

// The aplay path into ALSA's null sink (not paced): the player's side and
// the child's, per second of audio.
void BM_AplayPath(benchmark::State& state) {
  quietLog();
  const std::vector<int32_t> samples = tone();
  constexpr int kSeconds = 20;
  for (auto _ : state) {
    Aplay sink("null");
    if (!sink.Open(kRate, kChannels, 16)) {
      state.SkipWithError("open failed (is aplay installed?)");
      return;
    }
    const double selfBefore = cpuSeconds(RUSAGE_SELF);
    const double childBefore = cpuSeconds(RUSAGE_CHILDREN);
    for (int i = 0; i < kSeconds * 50; ++i) {
      if (!sink.Write(samples)) state.SkipWithError("write failed");
    }
    (void)sink.Close();  // reaps the child, whose CPU then counts
    state.counters["player_cpu_ms_per_audio_s"] =
        (cpuSeconds(RUSAGE_SELF) - selfBefore) * 1000 / kSeconds;
    state.counters["aplay_cpu_ms_per_audio_s"] =
        (cpuSeconds(RUSAGE_CHILDREN) - childBefore) * 1000 / kSeconds;
  }
}
BENCHMARK(BM_AplayPath)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessavox::output

BENCHMARK_MAIN();
