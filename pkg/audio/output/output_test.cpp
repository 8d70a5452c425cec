// What every sink guarantees its callers, checked on both sinks.

#include "pkg/audio/output/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "pkg/audio/output/aplay.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/testing/log_capture.h"

namespace tessavox::output {
namespace {

using ::testing::ElementsAre;

// name labels each instantiation; make builds a fresh, unopened sink for each test.
struct SinkKind {
  const char* name;
  std::function<std::unique_ptr<Output>()> make;
};

const SinkKind kSinks[] = {
    {"miniaudio",
     [] {
       // Static, so every miniaudio sink made here shares one probe, which outlives all of them.
       static testing::DeviceProbe probe;  // the null backend
       return std::make_unique<Miniaudio>("", probe.Factory());
     }},
    {"aplay", [] { return NewAplay("null"); }},
};

class OutputContractTest : public ::testing::TestWithParam<SinkKind> {};

TEST_P(OutputContractTest, WriteBeforeOpen) {
  base::LogCapture log;
  auto sink = GetParam().make();
  const std::vector<int32_t> samples = {8388607, 1, 2, 3};
  auto written = sink->Write(samples);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "output not initialized");
  // Is matches the shared ErrNotInitialized error itself, not just its text.
  EXPECT_TRUE(written.error().Is(ErrNotInitialized()));
  // A refused Write meters nothing.
  EXPECT_EQ(log.Count("METER"), 0);
}

TEST_P(OutputContractTest, CloseWhenNotOpenTwice) {
  auto sink = GetParam().make();
  // Close can be repeated before and after Open, and Write fails once the sink is closed.
  EXPECT_TRUE(sink->Close());
  EXPECT_TRUE(sink->Close());
  ASSERT_TRUE(sink->Open(48000, 2, 16));
  EXPECT_TRUE(sink->Close());
  EXPECT_TRUE(sink->Close());
  EXPECT_FALSE(sink->Write(std::vector<int32_t>{1, 2}));
}

TEST_P(OutputContractTest, VolumeAndMuteLogEveryCallWithoutOpen) {
  base::LogCapture log;
  auto sink = GetParam().make();
  // Every call logs the clamped value, repeats included, with no Open needed: 150 becomes 100 and
  // -5 becomes 0.
  sink->SetVolume(150);
  sink->SetVolume(-5);
  sink->SetVolume(-5);
  sink->SetVolume(42);
  sink->SetMuted(true);
  sink->SetMuted(true);
  sink->SetMuted(false);
  EXPECT_THAT(log.Lines(),
              ElementsAre("Volume set to 100", "Volume set to 0", "Volume set to 0",
                          "Volume set to 42", "Muted: true", "Muted: true", "Muted: false"));
}

TEST_P(OutputContractTest, UnsupportedBitDepthAfterAnotherFormat) {
  auto sink = GetParam().make();
  ASSERT_TRUE(sink->Open(48000, 2, 16));
  // On both sinks, a failed Open after a good one leaves the sink closed.
  auto opened = sink->Open(48000, 2, 8);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "unsupported bit depth: 8 (supported: 16, 24, 32)");
  auto written = sink->Write(std::vector<int32_t>{1, 2});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "output not initialized");
}

TEST_P(OutputContractTest, EmptyWriteOnOpenSink) {
  auto sink = GetParam().make();
  ASSERT_TRUE(sink->Open(48000, 2, 16));
  EXPECT_TRUE(sink->Write({}));
  EXPECT_TRUE(sink->Close());
}

INSTANTIATE_TEST_SUITE_P(Sinks, OutputContractTest, ::testing::ValuesIn(kSinks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavox::output
