// The sink and the device queries against a private PulseAudio whose default
// sink is a null sink, its monitor recorded with parec.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/query.h"
#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/testing/log_capture.h"

namespace tessavox::output {
namespace {

using device::testbeds::PulseServer;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;

const std::string kSinkName(PulseServer::kSinkDescription);

class PulseOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = PulseServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static std::unique_ptr<PulseServer> server_;
};
std::unique_ptr<PulseServer> PulseOutputTest::server_;

TEST_F(PulseOutputTest, ListsTheNullSinkAsDefault) {
  auto devices = ListPlaybackDevices();
  ASSERT_TRUE(devices) << devices.error().Message();
  EXPECT_THAT(*devices, Contains(AllOf(Field(&PlaybackDevice::Name, kSinkName),
                                       Field(&PlaybackDevice::IsDefault, true))));
}

TEST_F(PulseOutputTest, ProbeReportsTheSinksFormat) {
  struct Case {
    std::string name;
    int32_t rate, bits;
  };
  // The sink's own name is not in the enumeration: it goes as a raw name.
  for (const Case& c :
       {Case{"", 48000, 32}, {kSinkName, 48000, 32}, {server_->sink(), 48000, 32}}) {
    auto caps = QueryDeviceCapabilities(c.name);
    ASSERT_TRUE(caps) << c.name << ": " << caps.error().Message();
    EXPECT_EQ(caps->MaxSampleRate, c.rate) << c.name;
    EXPECT_EQ(caps->MaxBitDepth, c.bits) << c.name;
  }
  auto missing = QueryDeviceCapabilities("no_such_sink");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(),
              ::testing::StartsWith("query device info for \"no_such_sink\": "));
}

class PulseToneTest : public PulseOutputTest,
                      public ::testing::WithParamInterface<std::tuple<int32_t, std::string>> {};

TEST_P(PulseToneTest, ToneVolumeAndMuteAreHeard) {
  const auto& [bit_depth, name] = GetParam();
  EXPECT_TRUE(testing::WithRetries([&]() -> ::testing::AssertionResult {
    base::LogCapture log;
    auto recorder = server_->Record();
    if (!recorder) return ::testing::AssertionFailure() << recorder.error().Message();
    auto sink = NewMiniaudio(name);
    if (auto opened = sink->Open(48000, 2, bit_depth); !opened) {
      return ::testing::AssertionFailure() << opened.error().Message();
    }
    const std::string line = fmt::format(
        "Audio output initialized: device=\"{}\" (default) 48000Hz/2ch/{}-bit period=20ms "
        "(pulseaudio/S{})",
        kSinkName, bit_depth, bit_depth);
    if (!log.Contains(line)) return ::testing::AssertionFailure() << "no line " << line;
    const testing::ToneProgram program;
    const base::Result<int> played = testing::PlayToneProgram(*sink, 48000, 2, program);
    auto recording = (*recorder)->Finish();
    (void)sink->Close();
    if (!played) return ::testing::AssertionFailure() << played.error().Message();
    RecordProperty("stalls", *played);
    if (!recording) return ::testing::AssertionFailure() << recording.error().Message();
    return testing::HeardOnEveryChannel(*recording, program, program.full_s - 0.03);
  }));
}

INSTANTIATE_TEST_SUITE_P(Formats, PulseToneTest,
                         ::testing::Values(std::tuple{16, std::string()},
                                           std::tuple{24, std::string()},
                                           std::tuple{32, std::string()},
                                           std::tuple{16, kSinkName}),
                         [](const auto& info) {
                           return fmt::format("S{}{}", std::get<0>(info.param),
                                              std::get<1>(info.param).empty() ? "" : "_named");
                         });

}  // namespace
}  // namespace tessavox::output
