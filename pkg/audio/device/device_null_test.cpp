// No sound system answers: no PulseAudio, ALSA without any PCM, no JACK
// server. The context falls back to the silent null backend.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "pkg/audio/device/device.h"
#include "pkg/audio/device/testing/delay_log.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/task/signal.h"

namespace tessavox::device {
namespace {

class NullBackendTest : public testbeds::NoDeviceSuite {};

TEST_F(NullBackendTest, NoDevicesAtAllGiveTheNullBackendAndAnEmptyList) {
  auto ctx = Context::New();
  ASSERT_TRUE(ctx) << ctx.error().Message();
  EXPECT_EQ((*ctx)->backend(), Backend::kNull);
  auto devices = (*ctx)->PlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  EXPECT_TRUE(devices->empty());
}

// With an explicit order that leaves out kNull there is no fallback, so the call fails and the
// error joins each backend's reason in the given order, separated by "; ".
TEST_F(NullBackendTest, EachSkippedBackendSaysWhy) {
  const Backend order[] = {Backend::kPulseAudio, Backend::kAlsa, Backend::kJack};
  auto ctx = Context::New(order);
  ASSERT_FALSE(ctx);
  const std::string& message = ctx.error().Message();
  // Only PulseAudio's prefix is fixed, since the rest comes from the connect failure; the later
  // reasons are therefore searched for, not matched whole.
  EXPECT_TRUE(message.starts_with("no sound backend available: pulseaudio: connect: ")) << message;
  EXPECT_NE(message.find("; alsa: no playback device; jack: no server answers"), std::string::npos)
      << message;
}

TEST_F(NullBackendTest, PlaysSilenceAtTheRealTimeRate) {
  auto ctx = Context::New(std::array{Backend::kNull});
  ASSERT_TRUE(ctx);
  auto formats = (*ctx)->NativeFormats(DeviceId{});
  ASSERT_TRUE(formats);
  // The empty DeviceId asks about the default device, for which the null backend reports three
  // native formats.
  EXPECT_EQ(formats->size(), 3u);

  constexpr uint32_t kRate = 48000;
  // 24000 frames, reached after 25 callbacks of 960 frames each.
  constexpr uint64_t kTarget = kRate / 2;  // half a second
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> sizesOk{true};
  task::Signal reached;
  auto device = (*ctx)->OpenPlayback(
      DeviceConfig{SampleFormat::kS24,
                   2,
                   kRate,
                   20,
                   std::nullopt,
                   [&](std::span<std::byte> out, uint32_t n, std::chrono::nanoseconds) {
                     // A 20 ms period at 48000 Hz is 960 frames, and packed S24 stereo is 3 bytes
                     // times 2 channels, so each buffer must be 960 × 6 = 5760 bytes.
                     if (n != 960 || out.size() != n * 2 * 3) sizesOk = false;
                     // The atomic add yields the new total, so the signal fires on the call that
                     // brings it to kTarget or beyond.
                     if ((frames += n) >= kTarget) reached.Fire();
                   },
                   {}});
  ASSERT_TRUE(device) << device.error().Message();
  // Timing starts before Start, so start-up cost can only lengthen elapsed and cannot hide
  // callbacks that run faster than real time.
  const auto start = task::Clock::now();
  ASSERT_TRUE((*device)->Start());
  ASSERT_TRUE(reached.WaitFor(std::chrono::seconds(30)));
  const auto elapsed = task::Clock::now() - start;
  ASSERT_TRUE((*device)->Stop());
  EXPECT_TRUE(sizesOk);
  // Paced: half a second of audio takes about that long, never much less.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
}

TEST_F(NullBackendTest, EachPeriodPlaysAtTheTickAfterTheOneThatAskedForIt) {
  auto ctx = Context::New(std::array{Backend::kNull});
  ASSERT_TRUE(ctx);
  testbeds::DelayLog log(SampleFormat::kS16, 2, 48000, 25);  // half a second
  const base::Status played = testbeds::PlayUntilFull(**ctx, log);
  ASSERT_TRUE(played) << played.error().Message();
  const auto report = testbeds::Analyze(log.Calls(), 48000);
  RecordProperty("delay", testbeds::Describe(report));
  // Unlike the PulseAudio and JACK tests, which allow some unknown delays at first, all 25 calls
  // must carry a known delay.
  EXPECT_EQ(report.known, 25u) << testbeds::Describe(report);
  // A period, less however late the timer woke.
  EXPECT_LE(report.maxMs, 20.0) << testbeds::Describe(report);
  EXPECT_GT(report.medianMs, 10.0) << testbeds::Describe(report);
  EXPECT_LT(report.worstStrayMs, 1.0) << testbeds::Describe(report);
}

}  // namespace
}  // namespace tessavox::device
