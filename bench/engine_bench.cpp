// The playback engine's cost per second of 48 kHz stereo audio in 20 ms
// chunks (decode, schedule, release), and how late the scheduler's tick
// releases a buffer after it has entered the window before its play time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/audio/decode/flac.h"
#include "pkg/audio/decode/pcm.h"
#include "pkg/audio/decode/testing/flac_streams.h"
#include "pkg/base/testing/manual_wall.h"
#include "pkg/sync/clock.h"
#include "pkg/task/task.h"
#include "pkg/tessavox/engine/scheduler.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;
// 960 frames per chunk, so kChunksPerSecond chunks make 48,000 frames, exactly one second at
// kRate.
constexpr std::uint32_t kChunkFrames = kRate / 50;  // 20 ms
constexpr int kChunksPerSecond = 50;

// One second of audio in the given format, split into 20 ms chunks ready to hand to a decoder.
struct Stream {
  audio::Format format;
  std::vector<std::vector<std::uint8_t>> chunks;  // one second
};

// Splits a one-second test signal into 50 chunks of 960 frames × 2 channels = 1920 samples each,
// written as 3840 bytes of interleaved little-endian 16-bit PCM.
Stream pcmStream() {
  const auto signal = decode::testing::TestSignal(kChunkFrames * kChunksPerSecond, kChannels, 16);
  Stream s{.format = {.Codec = "pcm", .SampleRate = kRate, .Channels = kChannels, .BitDepth = 16},
           .chunks = {}};
  const std::size_t perChunk = std::size_t{kChunkFrames} * kChannels;
  for (std::size_t first = 0; first < signal.size(); first += perChunk) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = first; i < first + perChunk; ++i) {
      // The cast keeps the two's-complement bits of negative samples, and the low byte goes first.
      const auto v = static_cast<std::uint16_t>(signal[i]);
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    s.chunks.push_back(std::move(bytes));
  }
  return s;
}

Stream flacStream() {
  const auto signal = decode::testing::TestSignal(kChunkFrames * kChunksPerSecond, kChannels, 16);
  // A block size of one chunk's frames; the encoder's frames are then used directly as the chunks.
  auto encoded = decode::testing::EncodeFLAC(
      signal,
      {.channels = kChannels, .bitsPerSample = 16, .sampleRate = kRate, .blockSize = kChunkFrames});
  // An encoding failure yields a Stream with no chunks, which runStream reports as a skipped
  // benchmark.
  if (!encoded) return {};
  return {.format = {.Codec = "flac",
                     .SampleRate = kRate,
                     .Channels = kChannels,
                     .BitDepth = 16,
                     .CodecHeader = encoded->header},
          .chunks = encoded->frames};
}

// One iteration is one second of audio: 50 chunks decoded, scheduled,
// released by a tick and taken off the output, as the receiver does.
void runStream(benchmark::State& state, const Stream& stream) {
  if (stream.chunks.empty()) {
    state.SkipWithError("no stream to decode");
    return;
  }
  // Any codec other than "flac" gets the PCM decoder.
  auto made = stream.format.Codec == "flac" ? decode::NewFLAC(stream.format)
                                            : decode::NewPCM(stream.format);
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  std::unique_ptr<decode::Decoder> decoder = std::move(*made);
  // Moved to each buffer's play time, so that every tick releases what was
  // scheduled.
  auto wall = std::make_shared<testing::ManualWall>();
  // The scheduler reads time only through the now hook, so each tick sees whatever time was last
  // set on wall.
  auto scheduler =
      engine::NewScheduler(sync::NewClockSync(), 20, 0, {.now = [wall] { return wall->Now(); }});
  // In microseconds: each chunk adds 20,000, so one iteration advances it by 1,000,000, one second
  // of play time.
  std::int64_t timestamp = 1'000'000'000'000;
  std::int64_t samples = 0;
  for (auto _ : state) {
    for (const auto& chunk : stream.chunks) {
      auto decoded = decoder->Decode(chunk);
      if (!decoded) {
        state.SkipWithError(decoded.error().Message().c_str());
        return;
      }
      // A chunk that decodes to nothing is neither counted nor scheduled, and the timestamp does
      // not advance for it.
      if (decoded->empty()) continue;
      samples += static_cast<std::int64_t>(decoded->size());
      scheduler->Schedule({.Timestamp = timestamp,
                           .PlayAt = {},
                           .Samples = std::move(*decoded),
                           .Format = stream.format});
      // The wall reaches the buffer's play time before the tick, so the buffer is already due when
      // processQueue runs.
      wall->Set(TimePoint(std::chrono::microseconds(timestamp)));
      scheduler->processQueue();
      while (auto released = scheduler->Output().TryRecv()) benchmark::DoNotOptimize(*released);
      timestamp += 20'000;
    }
  }
  (void)decoder->Close();
  state.counters["samples_per_iteration"] =
      benchmark::Counter(static_cast<double>(samples) / static_cast<double>(state.iterations()));
  // kIsRate divides by the measured time and kInvert turns the result over, giving CPU time per
  // iteration, which is per second of audio. For example, 200 iterations in 0.5 s of CPU yield 2.5
  // ms.
  state.counters["cpu_per_audio_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EngineSecondOfAudioPCM(benchmark::State& state) {
  // Built on the first call only, so stream creation stays outside every measured run.
  static const Stream stream = pcmStream();
  runStream(state, stream);
}
BENCHMARK(BM_EngineSecondOfAudioPCM)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_EngineSecondOfAudioFLAC(benchmark::State& state) {
  static const Stream stream = flacStream();
  runStream(state, stream);
}
BENCHMARK(BM_EngineSecondOfAudioFLAC)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The real scheduler on the real clock: each buffer's release instant (as
// its reader takes it) minus the instant it entered the window, 50 ms
// before its play time.
void BM_ReleaseTimeError(benchmark::State& state) {
  const int buffers = static_cast<int>(state.range(0));
  std::vector<double> errorsUs;
  for (auto _ : state) {
    auto scheduler = engine::NewScheduler(sync::NewClockSync(), 20, 0);
    // The first play time is 100 ms away, which leaves time to schedule every buffer before the
    // first one enters its window.
    const TimePoint start = std::chrono::system_clock::now() + 100ms;
    for (int i = 0; i < buffers; ++i) {
      // The offset is between 0 and 19,999 µs, so the play times are off the 20 ms grid; for
      // example, i = 20 gives 24,740 % 20,000 = 4,740 µs.
      const auto at = start + i * 20ms + std::chrono::microseconds(i * 1237 % 20000);
      scheduler->Schedule(
          {.Timestamp =
               std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count(),
           .PlayAt = {},
           .Samples = {},
           .Format = {}});
    }
    const task::Signal stop;
    // The scheduler's own loop runs on a separate task until stop fires; buffers are then received
    // on this thread.
    task::Task tick([&] { scheduler->Run(stop); });
    for (int i = 0; i < buffers; ++i) {
      auto released = scheduler->Output().RecvFor(10s);
      // The time is taken before the result is checked, so it stays as close as possible to the
      // moment of receipt.
      const TimePoint now = std::chrono::system_clock::now();
      // A 10 s receive timeout ends the loop early; the buffers already received still count.
      if (!released) break;
      errorsUs.push_back(
          std::chrono::duration<double, std::micro>(now - (released->PlayAt - 50ms)).count());
    }
    stop.Fire();
    tick.Join();
    state.counters["dropped"] = static_cast<double>(scheduler->Stats().Dropped);
  }
  std::sort(errorsUs.begin(), errorsUs.end());
  if (errorsUs.empty()) {
    state.SkipWithError("nothing released");
    return;
  }
  auto at = [&](double p) {
    // Nearest-rank index: with 250 errors, p = 0.99 gives index 247; the min keeps p·size within
    // bounds.
    return errorsUs[std::min(errorsUs.size() - 1, static_cast<std::size_t>(p * errorsUs.size()))];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = errorsUs.back();
}
BENCHMARK(BM_ReleaseTimeError)
    ->Arg(250)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessavox

BENCHMARK_MAIN();
