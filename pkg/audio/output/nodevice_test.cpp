// No sound system answers: PulseAudio unreachable, ALSA without any PCM and no
// JACK server. The context falls back to the silent null backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/query.h"
#include "pkg/base/testing/log_capture.h"

namespace tessavox::output {
namespace {

class NoDeviceTest : public device::testbeds::NoDeviceSuite {};

TEST_F(NoDeviceTest, EmptyListAndNoFormats) {
  // With nothing enumerated, listing succeeds with an empty list rather than failing.
  auto devices = ListPlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  EXPECT_TRUE(devices->empty());
  auto caps = QueryDeviceCapabilities("");
  ASSERT_TRUE(caps) << caps.error().Message();
  // The capabilities of the default device come back as zeros, not as an error.
  EXPECT_EQ(caps->MaxSampleRate, 0);
  EXPECT_EQ(caps->MaxBitDepth, 0);
}

TEST_F(NoDeviceTest, SinkOpensTheDefaultDevice) {
  base::LogCapture log;
  auto sink = NewMiniaudio("");
  ASSERT_TRUE(sink->Open(48000, 2, 16));
  EXPECT_TRUE(log.Contains(
      "Audio output initialized: device=(miniaudio default) 48000Hz/2ch/16-bit period=20ms "
      "(null/S16)"));
  // 9600 samples exceed the 7680-sample ring at this format, so this Write returns only because
  // the null backend drains it.
  EXPECT_TRUE(sink->Write(std::vector<int32_t>(9600, 256)));
  EXPECT_TRUE(sink->Close());
}

TEST_F(NoDeviceTest, TooLongANameFailsWithNothingEnumerated) {
  // A 256-character name matches nothing and is also refused as a raw device name; the message
  // reports both.
  auto sink = NewMiniaudio(std::string(256, 'n'));
  auto opened = sink->Open(48000, 2, 16);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Message(),
              ::testing::HasSubstr("not found (no playback devices enumerated) and could not be "
                                   "opened as a raw device name: device name"));
}

}  // namespace
}  // namespace tessavox::output
