// The layer's parts that need no sound system, and the analysis that the
// real-sound tests rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "pkg/audio/device/backend.h"
#include "pkg/audio/device/device.h"
#include "pkg/audio/device/realtime.h"
#include "pkg/audio/device/testing/analysis.h"

namespace tessavox::device {
namespace {

using testbeds::AnalyzeTone;
using testbeds::Decode;
using testbeds::IsSteadyTone;
using testbeds::ToneSource;

// Tests the parts of the device layer that need no sound system: device ids and names,
// sample-format sizes, deinterleaving to float, and the null backend's refusal of bad configs. It
// also tests the tone analysis and sample codec that judge the real-sound tests, and whether a
// thread can be made real-time. Tones are written by ToneSource in uneven chunks and decoded back,
// so the analysis is checked against the same encode and decode path the device tests use.
TEST(DeviceIdTest, RawNameIsItsBytesThenZeros) {
  const DeviceId id = AlsaDeviceId("plughw:1,0");
  EXPECT_EQ(DeviceIdText(id), "plughw:1,0");
  EXPECT_EQ(std::memcmp(id.bytes.data(), "plughw:1,0", 10), 0);
  // Every byte after the 10-byte name must be zero, up to the end of the array; the failing index
  // is printed.
  for (std::size_t i = 10; i < id.bytes.size(); ++i) ASSERT_EQ(id.bytes[i], '\0') << i;

  // Going by the 300-byte case below, 255 bytes is the longest name kept whole, with the
  // terminator in the last byte.
  const std::string longest(255, 'x');
  EXPECT_EQ(DeviceIdText(AlsaDeviceId(longest)), longest);
  // Always zero-terminated: a longer name is cut.
  EXPECT_EQ(DeviceIdText(AlsaDeviceId(std::string(300, 'y'))), std::string(255, 'y'));
}

TEST(DeviceNameTest, CutsAt255BytesOnACharacterBoundary) {
  EXPECT_EQ(detail::DeviceName("short"), "short");
  // 254 ASCII bytes and a two-byte character: the character would end at 256.
  const std::string name = std::string(254, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character would take bytes 255 and 256, so it is dropped whole rather than split,
  // leaving the 254 ASCII bytes.
  EXPECT_EQ(detail::DeviceName(name), std::string(254, 'a'));
  // With 253 bytes before it, the character ends at byte 255 exactly and is kept.
  const std::string fits = std::string(253, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(detail::DeviceName(fits), std::string(253, 'a') + "\xC3\xA9");
}

TEST(SampleFormatTest, Sizes) {
  const struct {
    SampleFormat format;
    std::size_t bytes;
    const char* name;
  } cases[] = {{SampleFormat::kUnknown, 0, "unknown"}, {SampleFormat::kU8, 1, "U8"},
               {SampleFormat::kS16, 2, "S16"},         {SampleFormat::kS24, 3, "S24"},
               {SampleFormat::kS32, 4, "S32"},         {SampleFormat::kF32, 4, "F32"}};
  for (const auto& c : cases) {
    EXPECT_EQ(BytesPerSample(c.format), c.bytes) << c.name;
    EXPECT_STREQ(SampleFormatName(c.format), c.name);
  }
}

TEST(DeinterleaveTest, FullScaleToFloatPerChannel) {
  // Each sample is divided by 2^(bits-1): S16 bytes 00 80 read as -32768 and give exactly -1.0,
  // while 7FFF gives 32767/32768, just short of +1.
  const struct {
    SampleFormat format;
    std::vector<uint8_t> left, right;  // one little-endian sample each
    float l, r;
  } cases[] = {
      {SampleFormat::kS16, {0x00, 0x80}, {0xFF, 0x7F}, -1.0f, 32767.0f / 32768},
      {SampleFormat::kS16, {0x00, 0x40}, {0xFF, 0xFF}, 0.5f, -1.0f / 32768},
      {SampleFormat::kS24, {0x00, 0x00, 0x80}, {0xFF, 0xFF, 0x7F}, -1.0f, 8388607.0f / 8388608},
      {SampleFormat::kS24,
       {0x56, 0x34, 0x12},
       {0xFF, 0xFF, 0xFF},
       0x123456 / 8388608.0f,
       -1.0f / 8388608},
      {SampleFormat::kS32, {0x00, 0x00, 0x00, 0x80}, {0x00, 0x00, 0x00, 0x40}, -1.0f, 0.5f},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> in;
    // Two frames, so the second frame's channel offsets check the stride over whole frames.
    for (int frame = 0; frame < 2; ++frame) {
      for (uint8_t b : c.left) in.push_back(std::byte{b});
      for (uint8_t b : c.right) in.push_back(std::byte{b});
    }
    // Prefilled with 9, so any frame left unwritten fails the Each check below.
    std::vector<float> l(2, 9), r(2, 9);
    float* const outs[] = {l.data(), r.data()};
    detail::DeinterleaveToFloat(c.format, in, 2, outs);
    EXPECT_THAT(l, testing::Each(testing::FloatEq(c.l))) << SampleFormatName(c.format);
    EXPECT_THAT(r, testing::Each(testing::FloatEq(c.r))) << SampleFormatName(c.format);
  }
}

TEST(ContextTest, NoBackendToTry) {
  auto ctx = Context::New(std::span<const Backend>());
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().Message(), "no sound backend to try");
}

TEST(ContextTest, NullBackendRejectsWhatNoDevicePlays) {
  auto ctx = Context::New(std::array{Backend::kNull});
  ASSERT_TRUE(ctx) << ctx.error().Message();
  // Only that the callback is non-null matters here; every case fails before any data is asked
  // for.
  const auto silent = [](std::span<std::byte> out, uint32_t, std::chrono::nanoseconds) {
    std::fill(out.begin(), out.end(), std::byte{0});
  };
  const struct {
    DeviceConfig config;
    const char* error;
  } cases[] = {
      {{SampleFormat::kU8, 2, 48000, 20, {}, silent, {}},
       "null: open playback: unsupported sample format U8 (supported: S16, S24, S32)"},
      {{SampleFormat::kF32, 2, 48000, 20, {}, silent, {}},
       "null: open playback: unsupported sample format F32 (supported: S16, S24, S32)"},
      {{SampleFormat::kS16, 0, 48000, 20, {}, silent, {}},
       "null: open playback: unsupported channel count 0 (1 to 32)"},
      {{SampleFormat::kS16, 2, 0, 20, {}, silent, {}},
       "null: open playback: unsupported sample rate 0"},
      {{SampleFormat::kS16, 2, 768001, 20, {}, silent, {}},
       "null: open playback: unsupported sample rate 768001"},
      {{SampleFormat::kS16, 2, 48000, 0, {}, silent, {}},
       "null: open playback: unsupported period 0ms (1 to 1000)"},
      {{SampleFormat::kS16, 2, 48000, 20, {}, nullptr, {}},
       "null: open playback: no data callback"},
  };
  for (const auto& c : cases) {
    // Each config breaks exactly one rule, and the whole message, backend prefix included, must
    // match.
    auto device = (*ctx)->OpenPlayback(c.config);
    ASSERT_FALSE(device) << c.error;
    EXPECT_EQ(device.error().Message(), c.error);
  }
}

// The analysis judges the real-sound tests, so it must pass a clean tone in
// every format and catch each fault it is there for.
class ToneAnalysisTest : public testing::TestWithParam<SampleFormat> {};

// Returns the second channel of `frames` stereo frames at 48 kHz. With chunks of 331 frames, 48000
// frames end in a 5-frame chunk (145 × 331 = 47995), so a source that lost phase between Fill
// calls would show up in the analysis.
std::vector<float> tone(SampleFormat format, double hz, double amplitude, uint32_t frames) {
  ToneSource source(hz, amplitude, format, 2, 48000);
  std::vector<std::byte> bytes(frames * 2 * BytesPerSample(format));
  // In uneven pieces, as callbacks come.
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min<uint32_t>(frames - done, 331);
    // The byte offset is done × 2 channels × bytes per sample.
    source.Fill(std::span(bytes).subspan(done * 2 * BytesPerSample(format)), n);
    done += n;
  }
  return Decode(bytes, format, 2, 48000).Channel(1);
}

TEST_P(ToneAnalysisTest, PassesACleanToneWithSilenceAround) {
  // At 48 kHz, 4800 frames of silence are 100 ms, the lead checked below; the tone lasts 1 s and
  // is followed by 50 ms of silence.
  std::vector<float> x(4800, 0.0f);
  const std::vector<float> t = tone(GetParam(), 1000, 0.5, 48000);
  x.insert(x.end(), t.begin(), t.end());
  x.resize(x.size() + 2400, 0.0f);
  const auto r = AnalyzeTone(x, 48000, 1000);
  EXPECT_TRUE(IsSteadyTone(r, 1000, 0.5, 0.99));
  EXPECT_NEAR(r.leadMs, 100, 0.1);
}

TEST_P(ToneAnalysisTest, CatchesAGapAWrongPitchAndAWrongLevel) {
  std::vector<float> x = tone(GetParam(), 1000, 0.5, 48000);
  // 24000 frames are 500 ms in and 960 frames are 20 ms, the start and length the gap must report.
  std::fill(x.begin() + 24000, x.begin() + 24000 + 960, 0.0f);  // 20 ms at 0.5 s
  const auto gap = AnalyzeTone(x, 48000, 1000);
  EXPECT_FALSE(IsSteadyTone(gap, 1000, 0.5, 0.9));
  ASSERT_EQ(gap.gaps.size(), 1u) << testbeds::Describe(gap);
  EXPECT_NEAR(gap.gaps[0].startMs, 500, 2);
  EXPECT_NEAR(gap.gaps[0].lengthMs, 20, 2);

  // Off by 30 Hz (3%) in pitch, and then at half the level, each of which must fail.
  EXPECT_FALSE(
      IsSteadyTone(AnalyzeTone(tone(GetParam(), 1030, 0.5, 48000), 48000, 1000), 1000, 0.5, 0.9));
  EXPECT_FALSE(
      IsSteadyTone(AnalyzeTone(tone(GetParam(), 1000, 0.25, 48000), 48000, 1000), 1000, 0.5, 0.9));
}

INSTANTIATE_TEST_SUITE_P(Formats, ToneAnalysisTest,
                         testing::Values(SampleFormat::kS16, SampleFormat::kS24, SampleFormat::kS32,
                                         SampleFormat::kF32),
                         [](const auto& info) { return SampleFormatName(info.param); });

TEST(SampleDecodeTest, ReadsAndWritesEachFormatsExtremes) {
  const struct {
    SampleFormat format;
    std::vector<uint8_t> bytes;
    float value;
  } cases[] = {
      {SampleFormat::kU8, {0x00}, -1.0f},
      {SampleFormat::kU8, {0xC0}, 0.5f},
      {SampleFormat::kS16, {0x34, 0x12}, 0x1234 / 32768.0f},
      {SampleFormat::kS24, {0x56, 0x34, 0x12}, 0x123456 / 8388608.0f},
      {SampleFormat::kS24, {0x00, 0x00, 0x80}, -1.0f},
      {SampleFormat::kS32, {0x00, 0x56, 0x34, 0x12}, 0x12345600 / 2147483648.0f},
      {SampleFormat::kF32, {0x00, 0x00, 0x00, 0xBF}, -0.5f},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> in;
    for (uint8_t b : c.bytes) in.push_back(std::byte{b});
    const auto r = Decode(in, c.format, 1, 48000);
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_FLOAT_EQ(r.samples[0], c.value) << SampleFormatName(c.format);
    std::vector<std::byte> back(in.size());
    // Writing the decoded value back must give the original bytes.
    testbeds::PutSample(c.format, c.value, back.data());
    EXPECT_EQ(back, in) << SampleFormatName(c.format);
  }
}

// On a thread of its own: the test's thread keeps its scheduling.
TEST(RealtimeTest, GrantedWithinTheLimitOrRefusedWithTheReason) {
  base::Status made;
  int policy = -1;
  sched_param param{};
  // The values are read on the new thread itself, and join makes them visible here.
  std::thread([&] {
    made = MakeThreadRealtime(kAudioPriority);
    policy = sched_getscheduler(0);
    sched_getparam(0, &param);
  }).join();
  if (made) {
    // The policy may carry the reset-on-fork flag, so it is masked off before comparing.
    EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    EXPECT_GE(param.sched_priority, 1);
    // A grant may be below kAudioPriority but never above it.
    EXPECT_LE(param.sched_priority, kAudioPriority);
  } else {
    EXPECT_THAT(made.error().Message(), ::testing::StartsWith("SCHED_FIFO at priority "));
    // A refusal must leave the thread on its ordinary policy.
    EXPECT_NE(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
  }
}

}  // namespace
}  // namespace tessavox::device
