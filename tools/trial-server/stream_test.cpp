/*
 * Tests the audio side of the trial server against worked numbers. Base64 is checked against fixed
 * strings, ParseOptions for accepted forms and exact error messages, and Source::Open for rejected
 * settings and WAV decoding. Source::Read is checked for tone phase, StreamProducer for PCM
 * packing and for clicks in both codecs, ServerClock for its round trip, and ClickTrack against an
 * independent reference, OnWholeSecond. WriteWav puts small RIFF files in the test temporary
 * directory for several tests to open through wavPath. Each test starts from a default
 * TrialConfig, so its expected numbers lean on those defaults.
 */
#include "tools/trial-server/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tools/trial-server/options.h"
#include "tools/trial-server/pcm_samples.h"

namespace tessavox::trial {
namespace {

// Lengths 0 to 6 cover no padding, one '=' and two '='; the high bytes reach the last character of
// the alphabet.
TEST(Base64Test, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Base64({reinterpret_cast<const uint8_t*>(in.data()), in.size()}), out) << in;
  }
}

// Lets tests pass brace lists, since the vector converts to the span that ParseOptions takes.
base::Result<ParsedOptions> Parse(std::vector<std::string_view> args) { return ParseOptions(args); }

// Mixes the "=" form with the separate-value form, and "-2000" must be read as a value, not as an
// option.
TEST(OptionsTest, ReadsEveryForm) {
  const auto parsed = Parse({"--listen=0.0.0.0:9000", "--clock-offset-ms", "-2000",
                             "--clock-drift-ppm", "12.5", "--codec", "flac", "--bit-depth=24",
                             "--duration-s", "1.5", "--title", "A B", "--max-connections", "3"});
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const auto& c = parsed->config;
  EXPECT_EQ(c.listen, "0.0.0.0:9000");
  EXPECT_EQ(c.clockOffsetMs, -2000);
  EXPECT_EQ(c.clockDriftPpm, 12.5);
  EXPECT_EQ(c.codec, "flac");
  EXPECT_EQ(c.bitDepth, 24);
  EXPECT_EQ(c.durationS, 1.5);
  EXPECT_EQ(c.title, "A B");
  EXPECT_EQ(c.maxConnections, 3);
  EXPECT_FALSE(parsed->help);
  // Untouched options keep their defaults.
  EXPECT_EQ(c.leadMs, 500);
  EXPECT_EQ(c.chunkMs, 20);
  EXPECT_EQ(c.sampleRate, 48000);
  // "-h" on its own parses and asks for the usage.
  EXPECT_TRUE(Parse({"-h"})->help);
}

// --click consumes no following argument, so "--codec" after it is still read as an option; Usage
// shows the flag with nothing after its name.
TEST(OptionsTest, ClickIsAFlag) {
  EXPECT_FALSE(Parse({})->config.click);
  const auto parsed = Parse({"--click", "--codec", "flac"});
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_TRUE(parsed->config.click);
  EXPECT_EQ(parsed->config.codec, "flac");
  EXPECT_NE(Usage().find("  --click\n"), std::string::npos) << Usage();
}

// Each message must match exactly. Integer options refuse "1.5", an empty value after "=" is
// invalid, a bare word is not an option, and a flag refuses "=yes".
TEST(OptionsTest, RejectsBadArguments) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"--nope"}, "unknown option: --nope"},
      {{"--lead-ms"}, "missing value for --lead-ms"},
      {{"--lead-ms", "1.5"}, "invalid value for --lead-ms: \"1.5\""},
      {{"--chunk-ms="}, "invalid value for --chunk-ms: \"\""},
      {{"--tone-hz", "x"}, "invalid value for --tone-hz: \"x\""},
      {{"extra"}, "unexpected argument: extra"},
      {{"--click=yes"}, "--click takes no value"},
  };
  for (const auto& [args, message] : cases) {
    const auto parsed = Parse(args);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error().Message(), message);
  }
}

// Each case changes one field of a default config, and Source::Open must fail with exactly that
// text. The FLAC case passes CheckConfig and fails only on 8 frames per chunk. The missing file's
// error gets Open's prefix in front of the strerror text.
TEST(SourceTest, RejectsBadSettings) {
  const std::pair<std::function<void(TrialConfig&)>, std::string> cases[] = {
      {[](TrialConfig& c) { c.codec = "PCM"; }, "invalid codec: PCM"},
      {[](TrialConfig& c) { c.bitDepth = 20; }, "invalid bit depth: 20"},
      {[](TrialConfig& c) { c.channels = 0; }, "invalid channel count: 0"},
      {[](TrialConfig& c) { c.chunkMs = 0; }, "invalid chunk length (ms): 0"},
      {[](TrialConfig& c) { c.amplitude = 1.5; }, "invalid amplitude: 1.5"},
      {[](TrialConfig& c) { c.clockDriftPpm = -1e6; }, "invalid clock drift (ppm): -1000000"},
      {[](TrialConfig& c) { c.maxConnections = -1; }, "invalid connection limit: -1"},
      {[](TrialConfig& c) {
         c.codec = "flac";
         c.sampleRate = 8000;
         c.chunkMs = 1;
       },
       "invalid chunk length: 8 frames"},
      {[](TrialConfig& c) { c.wavPath = "/nonexistent/a.wav"; },
       "read WAV file: open /nonexistent/a.wav: No such file or directory"},
  };
  for (const auto& [change, message] : cases) {
    TrialConfig config;
    change(config);
    const auto source = Source::Open(config);
    ASSERT_FALSE(source) << message;
    EXPECT_EQ(source.error().Message(), message);
  }
}

// Reading from frame 100 must match samples 300 onward of a read from frame 0, because the phase
// depends on the frame index alone. The crest at frame 12 and the trough at frame 36 are a quarter
// and three quarters of a cycle.
TEST(SourceTest, ToneIsTheSameWhereverReadingStarts) {
  TrialConfig config;
  config.channels = 3;
  config.durationS = 0.01;  // 480 frames
  const auto source = Source::Open(config);
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->Frames(), 480);
  const auto all = (*source)->Read(0, 1000);
  ASSERT_EQ(all.size(), 480u * 3);
  const auto tail = (*source)->Read(100, 1000);
  EXPECT_EQ(tail, std::vector<int32_t>(all.begin() + 300, all.end()));
  EXPECT_EQ(all[0], 0);
  EXPECT_EQ(all[12 * 3], 16384);  // the crest: 0.5 of 32767, rounded
  EXPECT_EQ(all[12 * 3 + 2], 16384);
  EXPECT_EQ(all[36 * 3], -16384);
  EXPECT_TRUE((*source)->Read(480, 10).empty());
}

// A RIFF WAVE file with an odd-sized chunk before the data, which must be skipped with its pad
// byte.
std::string WriteWav(int bits, int channels, int rate, const std::vector<int32_t>& samples) {
  // Samples are cut to their low bits/8 bytes, least significant first.
  std::string data;
  for (const int32_t s : samples) {
    for (int b = 0; b < bits / 8; ++b) data += static_cast<char>(s >> (8 * b));
  }
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int b = 0; b < bytes; ++b) out += static_cast<char>(v >> (8 * b));
    return out;
  };
  // Block align is the bytes per frame, and the byte rate is the rate times that.
  const int align = channels * bits / 8;
  std::string body = "WAVE";
  body += "fmt " + le(16, 4) + le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) +
          le(align, 2) + le(bits, 2);
  // A 3-byte LIST body plus its pad byte; skipping no pad would leave the reader one byte short of
  // the data chunk id.
  body += "LIST" + le(3, 4) + "abc" + '\0';
  body += "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
  // The name depends on depth and channel count, so differently shaped files do not share a path.
  const std::string path = testing::TempDir() + "trial-" + std::to_string(bits) + "-" +
                           std::to_string(channels) + ".wav";
  std::ofstream(path, std::ios::binary)
      << "RIFF" << le(static_cast<uint32_t>(body.size()), 4) << body;
  return path;
}

TEST(SourceTest, ReadsWavFilesAtTheStreamsBitDepth) {
  struct Case {
    int fileBits;
    int streamBits;
    std::vector<int32_t> file;
    std::vector<int32_t> expected;
  };
  // Four samples at two channels make two frames. Widening multiplies by 256. Narrowing drops the
  // low byte with an arithmetic shift, so -1 stays -1 and -8388608 becomes -32768.
  const Case cases[] = {
      {16, 16, {1, -1, 32767, -32768}, {1, -1, 32767, -32768}},
      {16, 24, {1, -1, 32767, -32768}, {256, -256, 32767 * 256, -32768 * 256}},
      {24, 24, {0x123456, -1, 8388607, -8388608}, {0x123456, -1, 8388607, -8388608}},
      {24, 16, {0x123456, -1, 8388607, -8388608}, {0x1234, -1, 32767, -32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fileBits << " to " << c.streamBits);
    TrialConfig config;
    config.wavPath = WriteWav(c.fileBits, 2, 44100, c.file);
    config.bitDepth = c.streamBits;
    const auto source = Source::Open(config);
    ASSERT_TRUE(source) << source.error().Message();
    // The rate and channel count come from the file, not from the default config.
    EXPECT_EQ((*source)->SampleRate(), 44100);
    EXPECT_EQ((*source)->Channels(), 2);
    EXPECT_EQ((*source)->Frames(), 2);
    EXPECT_EQ((*source)->Read(0, 10), c.expected);
  }
}

// Matches by substring because the errors start with the path. The 8-bit file passes the RIFF and
// tag checks and fails on its depth.
TEST(SourceTest, RefusesWavFilesItCannotPlay) {
  const std::string garbage = testing::TempDir() + "trial-garbage.wav";
  std::ofstream(garbage) << "not a wav file";
  const std::pair<std::string, std::string> cases[] = {
      {garbage, "not a RIFF WAVE file"},
      {WriteWav(8, 1, 8000, {1, 2}), "unsupported bit depth 8"},
  };
  for (const auto& [path, message] : cases) {
    TrialConfig config;
    config.wavPath = path;
    const auto source = Source::Open(config);
    ASSERT_FALSE(source);
    EXPECT_NE(source.error().Message().find(message), std::string::npos)
        << source.error().Message();
  }
}

// At 100 Hz, 20 ms is 2 frames, so five mono samples come out as chunks of 2, 2 and 1. At 24 bits
// the samples field equals the input unscaled.
TEST(StreamProducerTest, PacksPcmLittleEndianAndEndsWithAShortChunk) {
  TrialConfig config;
  config.bitDepth = 24;
  config.wavPath = WriteWav(24, 1, 100, {0x123456, -2, 7, 8, 9});
  config.chunkMs = 20;  // 2 frames at 100 Hz
  const auto source = Source::Open(config);
  ASSERT_TRUE(source) << source.error().Message();
  auto producer = StreamProducer::New(*source, "pcm", ChunkFrames(100, 20));
  ASSERT_TRUE(producer);
  EXPECT_TRUE((*producer)->CodecHeader().empty());
  const std::vector<std::vector<uint8_t>> bytes = {
      {0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF}, {7, 0, 0, 8, 0, 0}, {9, 0, 0}};
  const std::vector<std::vector<int32_t>> samples = {{0x123456, -2}, {7, 8}, {9}};
  for (size_t k = 0; k < bytes.size(); ++k) {
    auto chunk = (*producer)->Next();
    ASSERT_TRUE(chunk && *chunk) << k;
    EXPECT_EQ((*chunk)->data, bytes[k]);
    EXPECT_EQ((*chunk)->samples, samples[k]);
  }
  // Past the last chunk, Next succeeds and returns no chunk rather than failing.
  auto end = (*producer)->Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(ServerClockTest, MapsWallClockBothWaysWithOffsetAndDrift) {
  // An offset of -2500 ms with 100 ppm drift. The round trip through WallMicrosAt must hold to
  // within 1 µs up to an hour later.
  const ServerClock clock(-2500, 100);
  const int64_t now = clock.WallMicrosAt(clock.MicrosNow());
  for (const int64_t later : {int64_t{0}, int64_t{60'000'000}, int64_t{3'600'000'000}}) {
    const int64_t wall = now + later;
    const int64_t server = clock.MicrosAt(wall);
    EXPECT_NEAR(clock.WallMicrosAt(server), wall, 1) << later;
    // 100 ppm fast: 100 µs more per second of wall clock.
    EXPECT_NEAR(clock.MicrosAt(wall + 1'000'000) - server, 1'000'100, 1) << later;
  }
  // `now` is close to the clock's origin, so drift adds almost nothing and the offset shows nearly
  // alone; 1000 µs leaves room for that.
  EXPECT_NEAR(clock.MicrosAt(now) - now, -2'500'000, 1'000);
}

// Whether a whole second falls in (time of frame f - 1, time of frame f],
// worked out on time x rate, where frames fall on whole numbers. Only the
// first frame's place within its second matters.
bool OnWholeSecond(int64_t firstFrameUs, int rate, int64_t f) {
  // Times are multiplied by the rate, so frame times become exact integers. Frame f sits at t,
  // frame f − 1 at t − 10^6, and one second is 10^6·rate.
  const int64_t perSecond = int64_t{1'000'000} * rate;
  const int64_t t = firstFrameUs % 1'000'000 * rate + f * 1'000'000;
  // Floors negative numerators too, since t − 10^6 is negative for frame 0 when that frame falls
  // within one frame of its second's start.
  const auto floorDiv = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((b - 1 - a) / b); };
  // The two floors differ exactly when a whole second lies in (t − 10^6, t].
  return floorDiv(t, perSecond) != floorDiv(t - 1'000'000, perSecond);
}

TEST(ClickTrackTest, ClicksTheFirstFrameAtOrAfterEachWholeSecond) {
  struct Case {
    int rate;
    int64_t firstFrameUs;
    int clicks;  // in three seconds and seven frames
  };
  const Case cases[] = {
      {48000, 1'700'000'000'987'500, 3},  // 12.5 ms before a second: frame 600
      {48000, 1'700'000'001'000'000, 4},  // on a second: frame 0
      {48000, 1'700'000'001'000'001, 4},  // less than a frame after one: still frame 0
      {48000, 1'700'000'001'000'021, 3},  // a frame after one: 47999 is the first
      {44100, 1'700'000'000'999'990, 4},  // 10 µs before: 0.441 frames, so frame 1
      {8000, 1'700'000'000'000'062, 4},   // off the frame grid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz from " << c.firstFrameUs);
    const ClickTrack track(c.firstFrameUs, c.rate);
    const int channels = 2;
    // Three seconds and seven frames, which holds three or four whole seconds depending on where
    // frame 0 falls.
    const int64_t frames = 3 * int64_t{c.rate} + 7;
    // Chunks that do not divide the second, so that clicks fall across their edges.
    std::vector<int32_t> all;
    for (int64_t first = 0; first < frames; first += 977) {
      std::vector<int32_t> chunk(static_cast<size_t>(std::min<int64_t>(977, frames - first)) *
                                 channels);
      track.Apply(chunk, channels, first, 16);
      all.insert(all.end(), chunk.begin(), chunk.end());
    }
    int clicks = 0;
    for (int64_t f = 0; f < frames; ++f) {
      const bool click = OnWholeSecond(c.firstFrameUs, c.rate, f);
      clicks += click;
      for (int ch = 0; ch < channels; ++ch) {
        // Click frames must be at 16-bit full scale on every channel; all other frames stay at the
        // zero the buffers start with.
        ASSERT_EQ(all[static_cast<size_t>(f * channels + ch)], click ? 32767 : 0) << "frame " << f;
      }
    }
    // For the first case, the clicks fall at frames 600, 48600 and 96600, and the next one,
    // 144600, lies past the 144007 frames.
    EXPECT_EQ(clicks, c.clicks);
  }
}

TEST(ClickTrackTest, StreamsStartWhereFramesMeetWholeMicroseconds) {
  // The grid step is 125 µs at 48000 and 8000 Hz and 10000 µs at 44100 Hz; an instant already on
  // the grid comes back unchanged.
  EXPECT_EQ(NextFrameInstant(1'000'000'000'000'001, 48000), 1'000'000'000'000'125);
  EXPECT_EQ(NextFrameInstant(1'000'000'000'000'125, 48000), 1'000'000'000'000'125);
  EXPECT_EQ(NextFrameInstant(1'000'000'000'000'001, 44100), 1'000'000'000'010'000);
  EXPECT_EQ(NextFrameInstant(1'000'000'000'000'001, 8000), 1'000'000'000'000'125);
}

// The click at full scale of the stream's depth, in what goes out and in what
// a player decodes, for both codecs.
TEST(StreamProducerTest, ClicksAtFullScaleInEveryCodecAndDepth) {
  struct Case {
    std::string codec;
    int bits;
  };
  const Case cases[] = {{"pcm", 16}, {"pcm", 24}, {"flac", 16}, {"flac", 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.bits));
    TrialConfig config;
    config.codec = c.codec;
    config.bitDepth = c.bits;
    // 1.1 s at 48000 Hz is 52800 frames, produced in 55 chunks of 960 frames.
    config.durationS = 1.1;
    const auto source = Source::Open(config);
    ASSERT_TRUE(source);
    // The second falls 0.3 s in: frame 14400.
    const ClickTrack track(1'700'000'000'700'000, 48000);
    auto producer = StreamProducer::New(*source, c.codec, 960, track);
    ASSERT_TRUE(producer) << producer.error().Message();
    std::vector<int32_t> samples;
    std::vector<int32_t> wire;  // PCM only: the bytes decoded
    while (true) {
      auto chunk = (*producer)->Next();
      ASSERT_TRUE(chunk) << chunk.error().Message();
      if (!*chunk) break;
      samples.insert(samples.end(), (*chunk)->samples.begin(), (*chunk)->samples.end());
      if (c.codec == "pcm") {
        const auto values = DecodePcm((*chunk)->data, c.bits);
        wire.insert(wire.end(), values.begin(), values.end());
      }
    }
    // Clicks go only on the producer's copies and leave the Source unchanged, so a fresh read
    // gives the plain tone to compare against.
    const auto tone = (*source)->Read(0, 52800);
    ASSERT_EQ(samples.size(), tone.size());
    const int32_t peak = (1 << (c.bits - 1)) - 1;
    for (size_t i = 0; i < tone.size(); ++i) {
      // i / 2 gives the frame of a two-channel sample, and only frame 14400 carries the peak.
      const int32_t expected = i / 2 == 14400 ? peak : tone[i];
      // The samples field is at 24-bit scale, so 16-bit values are multiplied by 256. For FLAC
      // only this field is checked, because its data is compressed; for PCM the decoded bytes must
      // equal the unscaled values.
      ASSERT_EQ(samples[i], expected * (1 << (24 - c.bits))) << i;
      if (c.codec == "pcm") {
        ASSERT_EQ(wire[i], expected) << i;
      }
    }
  }
}

}  // namespace
}  // namespace tessavox::trial
