// The device listing against real sound systems: a private PulseAudio with
// its null sink, and a machine where nothing answers. One test bed per
// program (the beds work through the environment), chosen by the first
// argument.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/options.h"
#include "pkg/audio/device/testing/testbeds.h"

namespace tessavox::app {
namespace {

namespace testbeds = device::testbeds;

std::string bed;  // "pulse" or "none"

std::string listing() {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(runDeviceListing(out, err, listOutputDevices), 0) << err.str();
  return out.str();
}

TEST(DeviceListingTest, ShowsWhatTheSoundSystemOffers) {
  if (bed == "pulse") {
    auto server = testbeds::PulseServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    EXPECT_EQ(listing(),
              "Playback devices:\n"
              "  [*] \"Tessavox null sink\"\n"
              "\n[*] = current default. Use --audio-device \"<name>\" or set audio_device: in "
              "player.yaml.\n"
              "On Linux, miniaudio names look like \"<short>, <description>\"; either the full "
              "name or just the short part before the comma will match.\n");
  } else {
    ASSERT_TRUE(testbeds::AlsaTestbed::ApplyWithoutDevices().has_value());
    EXPECT_EQ(listing(), "No playback devices found.\n");
  }
}

}  // namespace
}  // namespace tessavox::app

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  tessavox::app::bed = argc > 1 ? argv[1] : "none";
  return RUN_ALL_TESTS();
}
