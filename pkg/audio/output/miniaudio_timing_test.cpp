// The sink's timing through a device that the test pulls: buffers written
// with their play time come out of the callback when they are due, as the
// device's delay tells.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/testing/pulled_context.h"
#include "pkg/base/local_clock.h"
#include "pkg/base/testing/log_capture.h"

namespace tessavox::output {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr std::size_t kPeriodFrames = 960;

class MiniaudioTimingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sink_.Open(kRate, kChannels, 32)); }
  void TearDown() override { EXPECT_TRUE(sink_.Close()); }

  // One period from the device, as 24-bit samples of the left channel, whose
  // first frame leaves at `leave`: the device reports the delay that makes
  // it so, however long the test itself took to get here.
  std::vector<int32_t> pull(std::chrono::system_clock::time_point leave) {
    return pullWith(leave - base::LocalNow());
  }
  std::vector<int32_t> pullWith(std::chrono::nanoseconds delay) {
    std::vector<std::byte> out(kPeriodFrames * kChannels * 4);
    {
      std::lock_guard lock(pulled_->mu);
      pulled_->onData(out, kPeriodFrames, delay);
    }
    std::vector<int32_t> left(kPeriodFrames);
    for (std::size_t f = 0; f < kPeriodFrames; ++f) {
      int32_t v = 0;
      std::memcpy(&v, out.data() + f * kChannels * 4, 4);
      left[f] = v >> 8;
    }
    return left;
  }

  static std::vector<int32_t> constant(std::size_t frames, int32_t value) {
    return std::vector<int32_t>(frames * kChannels, value);
  }

  std::shared_ptr<testing::PulledDevice> pulled_ = std::make_shared<testing::PulledDevice>();
  Miniaudio sink_{"", testing::PulledFactory(pulled_)};
};

TEST_F(MiniaudioTimingTest, TheFirstSampleLeavesTheDeviceAtItsPlayTime) {
  const auto t0 = base::LocalNow();
  // The device's first frame leaves at t0 + 40 ms: 30 ms of silence first.
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 1000), t0 + 70ms));
  std::vector<int32_t> heard;
  for (int i = 0; i < 3; ++i) {
    const std::vector<int32_t> period = pull(t0 + 40ms + i * 20ms);
    heard.insert(heard.end(), period.begin(), period.end());
  }
  const auto first = std::find(heard.begin(), heard.end(), 1000) - heard.begin();
  // 30 ms is 1440 frames; the margin is the moments between two readings of
  // the clock.
  EXPECT_NEAR(static_cast<double>(first), 1440, 24) << "first sample at frame " << first;
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 1000),
            static_cast<std::ptrdiff_t>(kPeriodFrames));
  EXPECT_GT(sink_.Lead(), 0ns);
  EXPECT_LE(sink_.Lead(), 80ms);
}

TEST_F(MiniaudioTimingTest, AudioTooLateForTheDeviceIsDroppedAndCounted) {
  const auto t0 = base::LocalNow();
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 1000), t0 - 200ms));
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 2000), t0 + 200ms));
  const std::vector<int32_t> period = pull(t0 + 40ms);
  EXPECT_EQ(std::count(period.begin(), period.end(), 1000), 0);
  EXPECT_EQ(sink_.LateDropped(), 1);
}

TEST_F(MiniaudioTimingTest, AHardResyncIsLoggedOnce) {
  base::LogCapture log;
  const auto t0 = base::LocalNow() + 40ms;
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 1000), t0));
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 2000), t0 + 20ms));
  (void)pull(t0);
  // The next buffer claims to be due 30 ms before the one it follows ends.
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 3000), t0 + 40ms - 30ms));
  (void)pull(t0 + 20ms);
  (void)pull(t0 + 40ms);
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 4000), t0 + 60ms - 30ms));
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 5000), t0 + 80ms - 30ms));
  EXPECT_EQ(log.Count("Audio sync: hard resync, "), 1) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("ms late")) << ::testing::PrintToString(log.Lines());
}

TEST_F(MiniaudioTimingTest, BeforeTheDelayIsKnownTheRingWaitsForTheFirstReport) {
  // A sound server that has not told its delay yet is asked to buffer four
  // periods: the scheduler is to release buffers that early.
  EXPECT_EQ(sink_.Lead(), 80ms);
  const auto t0 = base::LocalNow();
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 1000), t0 + 110ms));
  // Until then it plays silence and keeps the samples.
  for (int i = 0; i < 2; ++i) {
    const std::vector<int32_t> period = pullWith(device::kUnknownDelay);
    EXPECT_EQ(std::count(period.begin(), period.end(), 0),
              static_cast<std::ptrdiff_t>(kPeriodFrames));
  }
  // The first report aligns the start exactly: 30 ms of silence first.
  std::vector<int32_t> heard;
  for (int i = 0; i < 3; ++i) {
    const std::vector<int32_t> period = pull(t0 + 80ms + i * 20ms);
    heard.insert(heard.end(), period.begin(), period.end());
  }
  const auto first = std::find(heard.begin(), heard.end(), 1000) - heard.begin();
  EXPECT_NEAR(static_cast<double>(first), 1440, 24) << "first sample at frame " << first;
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 1000),
            static_cast<std::ptrdiff_t>(kPeriodFrames));
}

TEST_F(MiniaudioTimingTest, AfterAnUnderrunTheStaleDelayIsNotKept) {
  const auto t0 = base::LocalNow() + 40ms;
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 1000), t0));
  (void)pull(t0);
  // The sound server underran: it cannot tell its delay until it plays
  // again, 50 ms later than the old delay said. The next buffer waits and
  // then starts at its own time.
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 2000), t0 + 100ms));
  const std::vector<int32_t> held = pullWith(device::kUnknownDelay);
  EXPECT_EQ(std::count(held.begin(), held.end(), 2000), 0);
  std::vector<int32_t> heard;
  for (int i = 0; i < 3; ++i) {
    const std::vector<int32_t> period = pull(t0 + 70ms + i * 20ms);
    heard.insert(heard.end(), period.begin(), period.end());
  }
  // It fades in: from its first sample on.
  const auto first =
      std::find_if(heard.begin(), heard.end(), [](int32_t s) { return s != 0; }) - heard.begin();
  EXPECT_NEAR(static_cast<double>(first), 1440, 24) << "first sample at frame " << first;
  EXPECT_EQ(heard[static_cast<std::size_t>(first) + 200], 2000);
}

TEST_F(MiniaudioTimingTest, ADeviceThatNeverTellsItsDelayGetsTheSamplesAsTheyCome) {
  for (int i = 0; i < 10; ++i) (void)pullWith(device::kUnknownDelay);
  ASSERT_TRUE(sink_.WriteAt(constant(kPeriodFrames, 1000), base::LocalNow() + 500ms));
  const std::vector<int32_t> period = pullWith(device::kUnknownDelay);
  EXPECT_EQ(std::count(period.begin(), period.end(), 1000),
            static_cast<std::ptrdiff_t>(kPeriodFrames));
}

}  // namespace
}  // namespace tessavox::output
