// Decoding speed: FLAC through the decoder against libFLAC run directly over
// the same stream, fed the same chunks or read whole, at 16 and 24 bits; and
// PCM.

#include <benchmark/benchmark.h>

#include <array>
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
constexpr std::uint32_t kBlock = 960;  // 20 ms, one frame per chunk
constexpr std::size_t kSeconds = 10;

struct Stream {
  std::uint32_t bits = 0;
  decode::testing::EncodedStream encoded{};
  std::vector<std::uint8_t> whole{};                // header and frames
  std::vector<std::vector<std::uint8_t>> pieces{};  // header, then each chunk
  std::size_t frames = 0;                           // sample frames per channel
};

Stream makeStream(std::uint32_t bits) {
  Stream out{.bits = bits};
  out.frames = kRate * kSeconds;
  const auto signal = decode::testing::TestSignal(out.frames, 2, bits);
  auto encoded = decode::testing::EncodeFLAC(
      signal, {.channels = 2, .bitsPerSample = bits, .sampleRate = kRate, .blockSize = kBlock});
  if (!encoded) {
    std::fprintf(stderr, "encoding failed: %s\n", encoded.error().Message().c_str());
    std::abort();
  }
  out.encoded = std::move(*encoded);
  out.whole = out.encoded.header;
  for (const auto& f : out.encoded.frames) out.whole.insert(out.whole.end(), f.begin(), f.end());
  out.pieces = {out.encoded.header};
  out.pieces.insert(out.pieces.end(), out.encoded.frames.begin(), out.encoded.frames.end());
  return out;
}

// The benchmark's argument is the bit depth, 16 or 24.
const Stream& streamFor(const benchmark::State& state) {
  static const std::array<Stream, 2> streams = {makeStream(16), makeStream(24)};
  return state.range(0) == 16 ? streams[0] : streams[1];
}

// One whole stream through NewFLAC, Decode per chunk and Close.
std::size_t decodeThroughDecoder(const Stream& s) {
  auto d = decode::NewFLAC({.Codec = "flac",
                            .SampleRate = kRate,
                            .Channels = 2,
                            .BitDepth = static_cast<std::int32_t>(s.bits),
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

// libFLAC alone over the chunks, or over the whole stream at once.
enum class Feeding { kByChunk, kWhole };

std::size_t decodeDirectly(const Stream& s, Feeding feeding) {
  auto blocks = feeding == Feeding::kByChunk ? decode::testing::DecodeFLACDirect(s.pieces)
                                             : decode::testing::DecodeFLACDirect(s.whole);
  if (!blocks) std::abort();
  std::size_t samples = 0;
  for (const auto& b : *blocks) samples += b.size();
  return samples;
}

void checkComplete(benchmark::State& state, std::size_t samples, const Stream& s) {
  if (samples != s.frames * 2) state.SkipWithError("incomplete decode");
}

void countChunks(benchmark::State& state, const Stream& s) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.encoded.frames.size()));
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSeconds), benchmark::Counter::kIsRate);
}

void BM_FLACThroughDecoder(benchmark::State& state) {
  const Stream& s = streamFor(state);
  for (auto _ : state) checkComplete(state, decodeThroughDecoder(s), s);
  countChunks(state, s);
}
BENCHMARK(BM_FLACThroughDecoder)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FLACDirect(benchmark::State& state) {
  const Stream& s = streamFor(state);
  for (auto _ : state) checkComplete(state, decodeDirectly(s, Feeding::kByChunk), s);
  countChunks(state, s);
}
BENCHMARK(BM_FLACDirect)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three ways in turn within each iteration, so that all see the same
// machine state. "ratio" is decoder time over libFLAC fed the same chunks,
// "ratio_whole" over libFLAC reading the whole stream.
void BM_FLACDecoderOverDirect(benchmark::State& state) {
  const Stream& s = streamFor(state);
  using Clock = std::chrono::steady_clock;
  Clock::duration through{}, byChunk{}, whole{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    checkComplete(state, decodeThroughDecoder(s), s);
    const auto t1 = Clock::now();
    checkComplete(state, decodeDirectly(s, Feeding::kByChunk), s);
    const auto t2 = Clock::now();
    checkComplete(state, decodeDirectly(s, Feeding::kWhole), s);
    const auto t3 = Clock::now();
    through += t1 - t0;
    byChunk += t2 - t1;
    whole += t3 - t2;
  }
  const auto perChunk = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations() * s.encoded.frames.size());
  };
  state.counters["decoder_us_per_chunk"] = perChunk(through);
  state.counters["direct_us_per_chunk"] = perChunk(byChunk);
  state.counters["direct_whole_us_per_chunk"] = perChunk(whole);
  state.counters["ratio"] = perChunk(through) / perChunk(byChunk);
  state.counters["ratio_whole"] = perChunk(through) / perChunk(whole);
}
BENCHMARK(BM_FLACDecoderOverDirect)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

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
