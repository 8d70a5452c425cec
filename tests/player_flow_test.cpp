// The player's audio keeps flowing whatever the stream's shape or the
// owner's callbacks: the trial server streams to a real player whose output
// records what it is given and when.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/base/testing/patience.h"
#include "pkg/task/signal.h"
#include "pkg/tessavox/player/player.h"
#include "pkg/tessavox/player/testing/player_testing.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::RecordingOutput;

// Before any sound thread exists: nothing may reach a sound system.
[[maybe_unused]] ::testing::Environment* const kNoSoundSystem =
    ::testing::AddGlobalTestEnvironment(new device::testbeds::NoSoundSystem);

std::unique_ptr<trial::TrialServer> startTrialServer(trial::TrialConfig config) {
  config.listen = "127.0.0.1:0";
  auto made = trial::NewTrialServer(std::move(config));
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  return made ? std::move(*made) : nullptr;
}

player::PlayerConfig playerFor(const trial::TrialServer& server,
                               std::shared_ptr<RecordingOutput> out) {
  player::PlayerConfig c;
  c.ServerAddr = server.Address();
  c.ClientID = "flow-test";
  c.Output = std::move(out);
  return c;
}

// The writes of `seconds` of playing, from the first one on.
std::vector<RecordingOutput::Written> writesFor(RecordingOutput& out,
                                                std::chrono::nanoseconds seconds) {
  std::vector<RecordingOutput::Written> writes;
  auto first = out.NextWrite();
  if (!first) {
    ADD_FAILURE() << "nothing played";
    return writes;
  }
  writes.push_back(*first);
  const auto end = std::chrono::steady_clock::now() + seconds;
  while (std::chrono::steady_clock::now() < end) {
    if (auto w = out.NextWrite(50ms)) writes.push_back(*w);
  }
  return writes;
}

// Chunks of 5 ms come four times as often as the engine's 20 ms figure per
// buffer: each is taken as it comes, none falls behind.
TEST(PlayerFlowTest, FiveMillisecondChunksPlayWithoutDrops) {
  base::LogCapture log;
  trial::TrialConfig tc;
  tc.chunkMs = 5;
  auto server = startTrialServer(tc);
  ASSERT_TRUE(server);
  auto out = std::make_shared<RecordingOutput>();
  auto player = player::NewPlayer(playerFor(*server, out));
  ASSERT_TRUE(player->Connect());
  const auto writes = writesFor(*out, 3s);
  const engine::ReceiverStats stats = player->Stats();
  (void)player->Close();
  EXPECT_EQ(stats.Dropped, 0) << "played " << stats.Played;
  EXPECT_EQ(log.Count("Dropped late buffer"), 0);
  // 600 in 3 s; a slow machine may start the count late.
  EXPECT_GE(writes.size(), 400u);
  for (const auto& w : writes) ASSERT_EQ(w.size, 480u) << "5 ms of 48 kHz stereo";
}

// A server that sends each chunk at its play time, to an output that needs
// 100 ms: the stream plays, late by one constant.
TEST(PlayerFlowTest, AStreamWithoutLeadPlaysLateByAConstant) {
  base::LogCapture log;
  trial::TrialConfig tc;
  tc.leadMs = 0;
  auto server = startTrialServer(tc);
  ASSERT_TRUE(server);
  auto out = std::make_shared<RecordingOutput>();
  out->SetLead(100ms);
  player::PlayerConfig config = playerFor(*server, out);
  config.BufferMs = 100;
  auto player = player::NewPlayer(config);
  ASSERT_TRUE(player->Connect());
  // Found short within the first half second; then it settles.
  const auto writes = writesFor(*out, 3s);
  const std::int64_t droppedSettled = player->Stats().Dropped;
  const auto more = writesFor(*out, 2s);
  const engine::ReceiverStats stats = player->Stats();
  (void)player->Close();
  EXPECT_EQ(log.Count("Stream's lead is "), 1);
  EXPECT_TRUE(log.Contains("short of the output's latency of 100ms: playing it "));
  EXPECT_EQ(stats.Dropped, droppedSettled) << "dropped after settling";
  EXPECT_LE(droppedSettled, 25) << "at the start only";
  ASSERT_GE(more.size(), 80u) << "2 s of 20 ms buffers";
  for (std::size_t i = 0; i < more.size(); ++i) {
    // Each reaches the output its lead ahead, or a little more.
    const auto ahead = more[i].playAt - more[i].at;
    EXPECT_GE(ahead, 100ms - 10ms) << i;
    EXPECT_LE(ahead, 100ms + 80ms) << i;
    // One constant for the stream: the chunks' own spacing.
    if (i > 0) {
      const auto step = more[i].playAt - more[i - 1].playAt;
      EXPECT_GE(step, 19ms) << i;
      EXPECT_LE(step, 21ms) << i;
    }
  }
}

// The owner's metadata callback takes 3 s: the audio goes on meanwhile, and
// nothing is late when it returns.
TEST(PlayerFlowTest, ASlowMetadataCallbackHoldsUpNoAudio) {
  base::LogCapture log;
  trial::TrialConfig tc;
  tc.title = "Slow";
  auto server = startTrialServer(tc);
  ASSERT_TRUE(server);
  auto out = std::make_shared<RecordingOutput>();
  player::PlayerConfig config = playerFor(*server, out);
  std::atomic<int> told{0};
  task::Signal slept;
  config.OnMetadata = [&](const engine::Metadata& m) {
    EXPECT_EQ(m.Title, "Slow");
    if (told++ == 0) {
      (void)task::Signal().WaitFor(3s);  // an owner that is slow to take it
      slept.Fire();
    }
  };
  auto player = player::NewPlayer(config);
  ASSERT_TRUE(player->Connect());
  const auto writes = writesFor(*out, 4s);
  ASSERT_TRUE(slept.WaitFor(kPatience));
  const engine::ReceiverStats stats = player->Stats();
  (void)player->Close();
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(stats.Dropped, 0) << "played " << stats.Played;
  EXPECT_EQ(log.Count("Dropped late buffer"), 0);
  // No pause in the writes while the callback slept: each buffer within a
  // few of its time.
  ASSERT_GE(writes.size(), 150u);
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_LT(writes[i].at - writes[i - 1].at, 200ms) << "a pause before write " << i;
  }
}

}  // namespace
}  // namespace tessavox
