// ALSA alone (PulseAudio unreachable), with the test configuration: a paced
// test sink that keeps every byte under the file plugin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/audio/device/device.h"
#include "pkg/audio/device/testing/delay_log.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/device/testing/tone_player.h"

namespace tessavox::device {
namespace {

using testbeds::AlsaTestbed;
using testing::Contains;
using testing::Field;

// AlsaSuite::SetUp runs first and must not fail fatally. A context with the default backend order
// is made afterwards, and with PulseAudio unreachable it is expected to settle on ALSA.
class AlsaTest : public testbeds::AlsaSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AlsaSuite::SetUp());
    auto ctx = Context::New();
    ASSERT_TRUE(ctx) << ctx.error().Message();
    ctx_ = std::move(*ctx);
  }

  std::unique_ptr<Context> ctx_;
};

// Matches a PlaybackDeviceInfo on its display name, its default flag and the text of its ID.
MATCHER_P3(IsDevice, name, isDefault, id, "") {
  return arg.name == name && arg.isDefault == isDefault && DeviceIdText(arg.id) == id;
}

// Each configured PCM is listed as "name, description" with its bare name as ID. Only "default"
// carries the default flag, and exactly one entry has it.
TEST_F(AlsaTest, ListsTheConfiguredPcms) {
  EXPECT_EQ(ctx_->backend(), Backend::kAlsa);
  auto devices = ctx_->PlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  EXPECT_THAT(*devices, Contains(IsDevice("tessavox_paced, Tessavox paced test sink", false,
                                          "tessavox_paced")));
  EXPECT_THAT(*devices,
              Contains(IsDevice("tessavox_file, Tessavox capture file", false, "tessavox_file")));
  EXPECT_THAT(*devices, Contains(IsDevice("default, Tessavox test default", true, "default")));
  EXPECT_EQ(
      std::count_if(devices->begin(), devices->end(), [](const auto& d) { return d.isDefault; }),
      1);
}

TEST_F(AlsaTest, NativeFormatsFromTheHardwareParameters) {
  // The paced sink takes 1 to 32 channels and 8 to 384 kHz: any count, any rate.
  const std::vector<NativeFormat> any = {{SampleFormat::kU8, 0, 0},
                                         {SampleFormat::kS16, 0, 0},
                                         {SampleFormat::kS24, 0, 0},
                                         {SampleFormat::kS32, 0, 0},
                                         {SampleFormat::kF32, 0, 0}};
  // The file PCM is expected to report the same open-ended list as the paced sink.
  for (const char* pcm : {"tessavox_paced", "tessavox_file"}) {
    auto formats = ctx_->NativeFormats(AlsaDeviceId(pcm));
    ASSERT_TRUE(formats) << formats.error().Message();
    EXPECT_EQ(*formats, any) << pcm;
  }
  // A slave fixed at one rate and two channels.
  auto fixed = ctx_->NativeFormats(AlsaDeviceId("tessavox_fixed"));
  ASSERT_TRUE(fixed) << fixed.error().Message();
  // A PCM with a fixed configuration reports its exact channel count and rate instead of zeros.
  EXPECT_EQ(*fixed, (std::vector<NativeFormat>{{SampleFormat::kS16, 2, 44100}}));

  // An unknown name fails with ALSA's own error text, after the backend name and the quoted PCM
  // name.
  auto missing = ctx_->NativeFormats(AlsaDeviceId("no_such_pcm"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "alsa: open \"no_such_pcm\": No such file or directory");
}

TEST_F(AlsaTest, OpeningWhatThePcmCannotPlayFails) {
  // Each case fails at a different step (the open, the format or the rate), and the message names
  // that step.
  const struct {
    const char* pcm;
    SampleFormat format;
    uint32_t rate;
    const char* error;
  } cases[] = {
      {"no_such_pcm", SampleFormat::kS16, 48000,
       "alsa: open \"no_such_pcm\": No such file or directory"},
      {"tessavox_fixed", SampleFormat::kS24, 44100,
       "alsa: format S24 on \"tessavox_fixed\": Invalid argument"},
      {"tessavox_fixed", SampleFormat::kS16, 48000,
       "alsa: rate 48000 Hz on \"tessavox_fixed\": Invalid argument"},
  };
  for (const auto& c : cases) {
    TonePlayer player(c.format, 2, c.rate, 0);
    auto opened = player.Open(*ctx_, AlsaDeviceId(c.pcm));
    ASSERT_FALSE(opened) << c.error;
    EXPECT_EQ(opened.error().Message(), c.error);
  }
  // The fixed PCM's own format and rate do open, so the failures above come from the mismatch and
  // not from the PCM.
  TonePlayer fits(SampleFormat::kS16, 2, 44100, 0);
  EXPECT_TRUE(fits.Open(*ctx_, AlsaDeviceId("tessavox_fixed")));
}

// The tenth call sleeps 200 ms, far past three 20 ms periods, so the sink underruns. The test
// passes once a twentieth call arrives, which shows the device kept calling back after recovering.
// onFailure is left empty.
TEST_F(AlsaTest, GoesOnAfterAnUnderrun) {
  std::atomic<int> calls{0};
  task::Signal resumed;
  auto device = ctx_->OpenPlayback(
      DeviceConfig{SampleFormat::kS16,
                   2,
                   48000,
                   20,
                   AlsaDeviceId(bed_->CapturePcm("underrun.raw")),
                   [&](std::span<std::byte> out, uint32_t, std::chrono::nanoseconds) {
                     // The callback must fill every byte, so it hands over silence.
                     std::fill(out.begin(), out.end(), std::byte{0});
                     const int call = ++calls;
                     // A callback that takes far longer than the three
                     // queued periods: the sink runs dry while the
                     // writer waits for it.
                     if (call == 10) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     if (call == 20) resumed.Fire();
                   },
                   {}});
  ASSERT_TRUE(device) << device.error().Message();
  ASSERT_TRUE((*device)->Start());
  EXPECT_TRUE(resumed.WaitFor(std::chrono::seconds(30))) << "stopped after " << calls << " calls";
  ASSERT_TRUE((*device)->Stop());
}

// User plus system CPU time of the whole process in seconds. The difference between two readings
// is what all threads used in between.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// 480000 frames at 48 kHz must take 10 s of wall time, within 0.5 s, which shows the writer waits
// on the clock. It must also use less than 2% of that time in CPU (0.2 s), or 10% under a
// sanitizer.
TEST_F(AlsaTest, APcmThatNeverBlocksIsPacedByTheClock) {
  // ALSA's `null` PCM takes whatever it is given at once.
  constexpr uint32_t kRate = 48000;
  constexpr double kSeconds = 10;
  TonePlayer player(SampleFormat::kS16, 2, kRate, static_cast<uint64_t>(kSeconds * kRate));
  ASSERT_TRUE(player.Open(*ctx_, AlsaDeviceId("null")));
  const double cpuBefore = cpuSeconds();
  const auto start = task::Clock::now();
  ASSERT_TRUE(player.device().Start());
  ASSERT_TRUE(player.Reached().WaitFor(std::chrono::seconds(60)));
  const std::chrono::duration<double> took = task::Clock::now() - start;
  const double cpu = cpuSeconds() - cpuBefore;
  const auto stopping = task::Clock::now();
  ASSERT_TRUE(player.device().Stop());
  // Stop must return within 100 ms even while the writer waits on the clock.
  EXPECT_LT(task::Clock::now() - stopping, std::chrono::milliseconds(100));
  EXPECT_NEAR(took.count(), kSeconds, kSeconds * 0.05);
  // A spinning writer takes a whole core; the sanitizers slow the tone's
  // own computation several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr double kCpuShare = 0.10;
#else
  constexpr double kCpuShare = 0.02;
#endif
  EXPECT_LT(cpu, kCpuShare * took.count()) << "CPU seconds while playing";
}

TEST_F(AlsaTest, StopReturnsAtOnceFromEveryWait) {
  // The paced sink blocks the writer, the null PCM makes it wait on the clock.
  for (const std::string& pcm : {std::string("null"), std::string(AlsaTestbed::kPacedPcm)}) {
    SCOPED_TRACE(pcm);
    // 4800 frames is a tenth of a second at 48 kHz, so Close comes mid-stream while the writer is
    // waiting.
    TonePlayer player(SampleFormat::kS16, 2, 48000, 4800);
    ASSERT_TRUE(player.Open(*ctx_, AlsaDeviceId(pcm)));
    ASSERT_TRUE(player.device().Start());
    ASSERT_TRUE(player.Reached().WaitFor(std::chrono::seconds(30)));
    const auto stopping = task::Clock::now();
    player.Close();
    EXPECT_LT(task::Clock::now() - stopping, std::chrono::milliseconds(100));
  }
}

// The paced sink notes when it plays each sound that follows silence.
class AlsaDelayTest : public AlsaTest {
 protected:
  // The variable is set only when a testbed exists, before any test of the suite runs, so the
  // paced sink finds where to note its onsets. TearDownTestSuite unsets it before the base suite
  // tears down.
  static void SetUpTestSuite() {
    AlsaSuite::SetUpTestSuite();
    if (bed_ != nullptr) testbeds::SetEnv(AlsaTestbed::kOnsetsVariable, onsetsPath());
  }
  static void TearDownTestSuite() {
    unsetenv(AlsaTestbed::kOnsetsVariable);
    AlsaSuite::TearDownTestSuite();
  }
  static std::string onsetsPath() { return bed_->CapturePath("onsets"); }
};

struct DelayCase {
  const char* name;
  std::string pcm;
};

class AlsaDelayCaseTest : public AlsaDelayTest, public testing::WithParamInterface<DelayCase> {};

// Removing old onsets makes the first onset read come from this run. Every callback must have
// received a known delay, the largest delay must stay within 60.5 ms, and the mark scheduled 300
// ms ahead must sound within 2 ms of its time.
TEST_P(AlsaDelayCaseTest, AMarkPlacedByTheDelayIsPlayedWhenMeant) {
  std::remove(onsetsPath().c_str());
  const auto markAt = task::Clock::now() + std::chrono::milliseconds(300);
  testbeds::DelayLog log(SampleFormat::kS16, 2, 48000, 30, {markAt, 1});
  const base::Status played = testbeds::PlayUntilFull(*ctx_, log, AlsaDeviceId(GetParam().pcm));
  ASSERT_TRUE(played) << played.error().Message();
  const auto report = testbeds::Analyze(log.Calls(), 48000);
  RecordProperty("delay", testbeds::Describe(report));
  EXPECT_EQ(report.known, log.Calls().size()) << testbeds::Describe(report);
  // What the sink still holds: at most the three periods of the buffer.
  EXPECT_LE(report.maxMs, 60.5) << testbeds::Describe(report);
  EXPECT_LT(report.strayP90Ms, 0.5) << testbeds::Describe(report);

  // The first onset: a resampler may cross zero once more just after the edge.
  const auto lateMs = testbeds::MarkLatenessMs(onsetsPath(), markAt);
  ASSERT_TRUE(lateMs) << lateMs.error().Message();
  RecordProperty("late_ms", fmt::format("{:.3f}", *lateMs));
  EXPECT_NEAR(*lateMs, 0.0, 2.0);
}

// The paced sink by name, the default PCM, and the plug plugin over the fixed 44100 Hz PCM, which
// has to resample the 48 kHz stream.
INSTANTIATE_TEST_SUITE_P(Pcms, AlsaDelayCaseTest,
                         testing::Values(DelayCase{"paced", std::string(AlsaTestbed::kPacedPcm)},
                                         DelayCase{"default", "default"},
                                         DelayCase{"resampled", "plug:tessavox_fixed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the tone test reaches its device: a raw PCM name that is not in the enumeration, the ID
// taken from PlaybackDevices, or no ID so that the backend's default opens.
enum class Target { kRawName, kEnumerated, kDefault };
struct ToneCase {
  SampleFormat format;
  Target target;
  const char* name;
};

class AlsaToneTest : public AlsaTest, public testing::WithParamInterface<ToneCase> {};

TEST_P(AlsaToneTest, EveryByteArrivesInRealTimeAsTheTone) {
  const ToneCase& c = GetParam();
  // Stays nullopt for kDefault, and the capture is then read from the default capture path.
  std::optional<DeviceId> id;
  std::string capture = bed_->DefaultCapturePath();
  switch (c.target) {
    case Target::kRawName:
      // Not in the enumeration: the PCM name with its argument opens directly.
      capture = bed_->CapturePath(fmt::format("{}.raw", c.name));
      id = AlsaDeviceId(bed_->CapturePcm(fmt::format("{}.raw", c.name)));
      break;
    case Target::kEnumerated: {
      auto devices = ctx_->PlaybackDevices();
      ASSERT_TRUE(devices);
      const auto file = std::find_if(devices->begin(), devices->end(), [](const auto& d) {
        return DeviceIdText(d.id) == AlsaTestbed::kFilePcm;
      });
      ASSERT_NE(file, devices->end());
      id = file->id;
      break;
    }
    case Target::kDefault:
      break;
  }
  TonePlayer player(c.format, 2, 48000, 48000);  // one second
  ASSERT_TRUE(player.Open(*ctx_, id));
  const auto start = task::Clock::now();
  ASSERT_TRUE(player.device().Start());
  ASSERT_TRUE(player.Reached().WaitFor(std::chrono::seconds(60)));
  const auto elapsed = task::Clock::now() - start;
  ASSERT_TRUE(player.device().Stop());
  player.Close();

  // The sink takes a second of audio in about a second, after three periods
  // queued at once.
  EXPECT_GE(elapsed, std::chrono::milliseconds(850));
  auto written = testbeds::ReadFile(capture);
  ASSERT_TRUE(written) << written.error().Message();
  const std::vector<std::byte> handed = player.Bytes();
  // What the device took is what the callback gave, up to the last period
  // or so that Stop dropped.
  ASSERT_LE(written->size(), handed.size());
  // The capture may fall short of what was handed over by two periods at most, and 960 frames is
  // 20 ms at 48 kHz.
  EXPECT_GE(written->size() + 2 * 960 * player.FrameBytes(), handed.size());
  // The size checks above guarantee `handed` is at least as long as the capture, so the prefix
  // compare stays in range.
  EXPECT_TRUE(std::equal(written->begin(), written->end(), handed.begin())) << "bytes differ";
  // Decoded back into channels, each channel must hold a steady tone at kToneHz and
  // kToneAmplitude, and its lead must be under 1 ms.
  const auto recording = testbeds::Decode(*written, c.format, 2, 48000);
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const auto report = testbeds::AnalyzeTone(recording.Channel(ch), 48000, kToneHz);
    EXPECT_TRUE(testbeds::IsSteadyTone(report, kToneHz, kToneAmplitude, 0.9)) << "channel " << ch;
    EXPECT_LT(report.leadMs, 1.0);
  }
}

// Each integer format opened by raw name, S24 through an enumerated ID, and S16 on the default
// device. The name doubles as the capture file's name and the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlsaToneTest,
    testing::Values(ToneCase{SampleFormat::kS16, Target::kRawName, "S16_raw_name"},
                    ToneCase{SampleFormat::kS24, Target::kRawName, "S24_raw_name"},
                    ToneCase{SampleFormat::kS32, Target::kRawName, "S32_raw_name"},
                    ToneCase{SampleFormat::kS24, Target::kEnumerated, "S24_enumerated"},
                    ToneCase{SampleFormat::kS16, Target::kDefault, "S16_default"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavox::device
