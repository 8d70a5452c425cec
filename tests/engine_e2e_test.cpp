// The playback engine end to end: the trial server streams a tone with its
// clock 2 s ahead of ours, and every buffer must leave the receiver's output
// within 50 ms before its play time, none lost, with the samples as sent.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/testing/patience.h"
#include "pkg/task/chan.h"
#include "pkg/tessavox/engine/receiver.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr double kStreamSeconds = 10;
constexpr int kChunkMs = 20;
constexpr int kChunks = static_cast<int>(kStreamSeconds * 1000 / kChunkMs);
constexpr std::int64_t kServerOffsetMs = 2000;
// Far beyond any correct wait for the next buffer.
using testing::kPatience;
// A release later than the play time only happens when the machine stalls
// the engine task; this much is tolerated.
constexpr auto kStallSlack = 20ms;
// The clock estimate on loopback is within a round trip of the truth.
constexpr auto kSyncTolerance = 10ms;

struct Taken {
  audio::Buffer buffer;
  std::chrono::system_clock::time_point at;
};

std::string describe(std::vector<std::chrono::nanoseconds> leads) {
  std::sort(leads.begin(), leads.end());
  auto ms = [](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  auto pct = [&](double p) {
    return leads[std::min(leads.size() - 1, static_cast<std::size_t>(p * leads.size()))];
  };
  return fmt::format(
      "lead before play time (ms): min {:.2f} p1 {:.2f} median {:.2f} p99 {:.2f} "
      "max {:.2f} over {} buffers",
      ms(leads.front()), ms(pct(0.01)), ms(pct(0.5)), ms(pct(0.99)), ms(leads.back()),
      leads.size());
}

class EngineE2ETest : public ::testing::TestWithParam<const char*> {};

TEST_P(EngineE2ETest, EveryBufferLeavesWithinTheWindowAsSent) {
  trial::TrialConfig tc;
  tc.listen = "127.0.0.1:0";
  tc.clockOffsetMs = kServerOffsetMs;
  tc.codec = GetParam();
  tc.chunkMs = kChunkMs;
  tc.durationS = kStreamSeconds;
  tc.recordSent = true;
  auto server = trial::NewTrialServer(tc);
  ASSERT_TRUE(server) << server.error().Message();

  task::Chan<std::string> errors(64);
  task::Chan<audio::Format> starts(4);
  engine::ReceiverConfig rc;
  rc.ServerAddr = (*server)->Address();
  rc.ClientID = "e2e-player";
  rc.PlayerName = "E2E";
  rc.BufferMs = 150;
  rc.OnError = [&](const base::Error& e) { errors.TrySend(std::string(e.Message())); };
  rc.OnStreamStart = [&](const audio::Format& f) { starts.TrySend(audio::Format(f)); };
  auto made = engine::NewReceiver(rc);
  ASSERT_TRUE(made);
  engine::Receiver& receiver = **made;
  ASSERT_TRUE(receiver.Connect());

  std::vector<Taken> taken;
  taken.reserve(kChunks);
  while (taken.size() < static_cast<std::size_t>(kChunks)) {
    auto b = receiver.Output()->RecvFor(kPatience);
    const auto at = std::chrono::system_clock::now();
    ASSERT_TRUE(b) << "after " << taken.size() << " buffers";
    taken.push_back({std::move(*b), at});
  }
  const engine::ReceiverStats stats = receiver.Stats();
  ASSERT_TRUE(receiver.Close());

  auto format = starts.TryRecv();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->Codec, GetParam());
  EXPECT_EQ(format->SampleRate, 48000);
  EXPECT_EQ(format->Channels, 2);
  while (auto e = errors.TryRecv()) ADD_FAILURE() << "error: " << *e;
  EXPECT_EQ(stats.Received, kChunks);
  EXPECT_EQ(stats.Played, kChunks);
  EXPECT_EQ(stats.Dropped, 0);

  const std::vector<trial::SentChunk> sent = (*server)->Sent(1);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kChunks));
  std::vector<std::chrono::nanoseconds> leads;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const audio::Buffer& b = taken[i].buffer;
    SCOPED_TRACE(fmt::format("buffer {}", i));
    ASSERT_EQ(b.Timestamp, sent[i].timestampUs) << "in order, none lost";
    EXPECT_TRUE(b.Samples == sent[i].samples) << "samples differ from those sent";
    EXPECT_EQ(b.Format, *format);

    const auto lead = b.PlayAt - taken[i].at;
    leads.push_back(lead);
    EXPECT_LE(lead, 50ms);
    EXPECT_GE(lead, -kStallSlack);
    // Played on our clock at the server's instant, 2 s earlier in its terms.
    const auto expected = std::chrono::system_clock::time_point(microseconds(b.Timestamp) -
                                                                milliseconds(kServerOffsetMs));
    EXPECT_LE(std::chrono::abs(b.PlayAt - expected), kSyncTolerance);
  }
  const std::string distribution = describe(leads);
  RecordProperty("lead_distribution", distribution);
  std::printf("%s %s\n", GetParam(), distribution.c_str());
}

INSTANTIATE_TEST_SUITE_P(Codecs, EngineE2ETest, ::testing::Values("pcm", "flac"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessavox
