// Decoding speed: FLAC through the decoder (decoding task behind the pipe)
// against libFLAC run directly on one thread over the same stream, and PCM.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pkg/audio/decode/flac.h"
#include "pkg/audio/decode/pcm.h"
#include "pkg/audio/decode/testing/flac_streams.h"

namespace {

using namespace tessavox;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 960;  // 20 ms
constexpr std::size_t kSeconds = 10;

struct Stream {
  decode::testing::EncodedStream encoded;
  std::vector<std::uint8_t> whole;  // header and frames, for the direct decoder
  std::size_t frames = 0;           // sample frames per channel
};

const Stream& stream() {
  static const Stream s = [] {
    Stream out;
    out.frames = kRate * kSeconds;
    const auto signal = decode::testing::TestSignal(out.frames, 2, 24);
    auto encoded = decode::testing::EncodeFLAC(
        signal, {.channels = 2, .bits_per_sample = 24, .sample_rate = kRate, .block_size = kBlock});
    if (!encoded) {
      std::fprintf(stderr, "encoding failed: %s\n", encoded.error().Message().c_str());
      std::abort();
    }
    out.encoded = std::move(*encoded);
    out.whole = out.encoded.header;
    for (const auto& f : out.encoded.frames) out.whole.insert(out.whole.end(), f.begin(), f.end());
    return out;
  }();
  return s;
}

// One whole stream through NewFLAC, Decode per chunk and Close.
std::size_t decodeThroughDecoder(const Stream& s) {
  auto d = decode::NewFLAC({.Codec = "flac",
                            .SampleRate = kRate,
                            .Channels = 2,
                            .BitDepth = 24,
                            .CodecHeader = s.encoded.header});
  if (!d) std::abort();
  std::size_t samples = 0;
  for (const auto& chunk : s.encoded.frames) {
    auto got = (*d)->Decode(chunk);
    if (!got) std::abort();
    samples += got->size();
    benchmark::DoNotOptimize(got->data());
  }
  (void)(*d)->Close();
  return samples;
}

std::size_t decodeDirectly(const Stream& s) {
  auto blocks = decode::testing::DecodeFLACDirect(s.whole);
  if (!blocks) std::abort();
  std::size_t samples = 0;
  for (const auto& b : *blocks) samples += b.size();
  return samples;
}

void checkComplete(benchmark::State& state, std::size_t samples, const Stream& s) {
  if (samples != s.frames * 2) state.SkipWithError("incomplete decode");
}

void BM_FLACThroughDecoder(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) checkComplete(state, decodeThroughDecoder(s), s);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.encoded.frames.size()));
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FLACThroughDecoder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FLACDirect(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) checkComplete(state, decodeDirectly(s), s);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.encoded.frames.size()));
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FLACDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both ways in turn within each iteration, so that both see the same machine
// state; "ratio" is decoder time over direct time.
void BM_FLACDecoderOverDirect(benchmark::State& state) {
  const Stream& s = stream();
  using Clock = std::chrono::steady_clock;
  Clock::duration through{}, direct{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    checkComplete(state, decodeThroughDecoder(s), s);
    const auto t1 = Clock::now();
    checkComplete(state, decodeDirectly(s), s);
    const auto t2 = Clock::now();
    through += t1 - t0;
    direct += t2 - t1;
  }
  const auto per_chunk = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations() * s.encoded.frames.size());
  };
  state.counters["decoder_us_per_chunk"] = per_chunk(through);
  state.counters["direct_us_per_chunk"] = per_chunk(direct);
  state.counters["ratio"] = per_chunk(through) / per_chunk(direct);
}
BENCHMARK(BM_FLACDecoderOverDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 20 ms stereo chunk at the given depth.
void BM_PCMDecode(benchmark::State& state) {
  const auto bits = static_cast<std::int32_t>(state.range(0));
  auto d = decode::NewPCM({.Codec = "pcm", .SampleRate = kRate, .Channels = 2, .BitDepth = bits});
  if (!d) std::abort();
  std::vector<std::uint8_t> chunk(kBlock * 2 * static_cast<std::size_t>(bits / 8));
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 37);
  for (auto _ : state) {
    auto got = (*d)->Decode(chunk);
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PCMDecode)->Arg(16)->Arg(24);

}  // namespace

BENCHMARK_MAIN();
