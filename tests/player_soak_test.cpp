// A hundred lost and regained connections: the player must hold as many
// threads after each as after its first, keep its memory flat, and never
// write a buffer twice.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/audio/decode/pcm.h"
#include "pkg/tessavox/player/player.h"
#include "pkg/tessavox/player/testing/player_testing.h"
#include "tests/process_stats.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;

constexpr int kCycles = 100;
constexpr int kWarmUpCycles = 10;
// Resident memory may wander this much once the allocator has warmed up.
constexpr std::int64_t kRSSSlackKiB = 8 * 1024;

// The PCM decoder, with each decoded buffer's first sample replaced by a
// number that grows by one per buffer: what reaches the output shows which
// buffer it was.
class StampingDecoder final : public decode::Decoder {
 public:
  StampingDecoder(std::unique_ptr<decode::Decoder> inner, std::atomic<std::int32_t>& stamp)
      : inner_(std::move(inner)), stamp_(stamp) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::vector<std::int32_t>> Decode(std::span<const std::uint8_t> data) override {
    auto samples = inner_->Decode(data);
    if (samples && !samples->empty()) (*samples)[0] = ++stamp_;
    return samples;
  }

 private:
  std::unique_ptr<decode::Decoder> inner_;
  std::atomic<std::int32_t>& stamp_;
};

TEST(PlayerSoakTest, LossesLeaveThreadsAndMemoryFlatAndNoBufferTwice) {
  trial::TrialConfig tc;
  tc.listen = "127.0.0.1:0";
  tc.leadMs = 100;
  tc.dropAfterS = 0.2;
  auto server = trial::NewTrialServer(tc);
  ASSERT_TRUE(server) << server.error().Message();

  std::atomic<std::int32_t> stamp{0};
  auto out = std::make_shared<testing::RecordingOutput>();
  task::Chan<player::PlayerState> connected(4 * kCycles);
  task::Chan<std::string> errors(4 * kCycles);
  player::PlayerConfig config;
  config.ServerAddr = (*server)->Address();
  config.ClientID = "soak-player";
  config.BufferMs = 20;
  config.Output = out;
  config.Reconnect = {.Enabled = true, .InitialDelay = 5ms, .MaxDelay = 20ms};
  config.DecoderFactory =
      [&](const audio::Format& f) -> base::Result<std::unique_ptr<decode::Decoder>> {
    auto pcm = decode::NewPCM(f);
    if (!pcm) return std::unexpected(pcm.error());
    return std::make_unique<StampingDecoder>(std::move(*pcm), stamp);
  };
  // The first notification that shows a connection after a loss (or after
  // the start) comes once the new receiver is installed, hence after the
  // old one and its consumer were closed.
  std::mutex mu;
  bool awaiting = true;
  config.OnStateChange = [&](const player::PlayerState& s) {
    std::lock_guard lock(mu);
    if (s.State == "reconnecting" && !s.Connected) {
      awaiting = true;
    } else if (s.Connected && awaiting) {
      awaiting = false;
      (void)connected.TrySend(player::PlayerState(s));
    }
  };
  config.OnError = [&](const base::Error& e) { (void)errors.TrySend(std::string(e.Message())); };
  auto player = player::NewPlayer(config);
  ASSERT_TRUE(player->Connect());

  std::vector<std::int32_t> written;
  auto drainWrites = [&] {
    while (auto w = out->NextWrite(0s)) written.push_back(w->first);
  };
  int baseline = 0;
  std::int64_t warmRSS = 0;
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    // Connected (cycle 0) or reconnected: the old receiver is gone by now.
    ASSERT_TRUE(connected.RecvFor(kPatience)) << "no connection";
    drainWrites();
    // The new stream plays: its tasks run.
    auto w = out->NextWrite();
    ASSERT_TRUE(w) << "nothing played";
    written.push_back(w->first);
    if (cycle == kWarmUpCycles) {
      baseline = soak::ThreadCount();
      warmRSS = soak::ResidentKiB();
    }
    // Threads that start on demand come and go; a second one of a name is
    // one that an earlier connection left behind.
    const auto twice = [](const auto& threads) { return soak::NamesTwice(threads, "tv-").empty(); };
    const auto threads = soak::WaitThreadsSince({}, twice, kPatience);
    ASSERT_TRUE(twice(threads)) << soak::Names(threads);
  }
  const std::int64_t finalRSS = soak::ResidentKiB();
  EXPECT_TRUE(player->Close());
  player.reset();
  drainWrites();

  EXPECT_GE((*server)->Stats().connections, kCycles + 1);
  // Each buffer once, in the order decoded.
  for (std::size_t i = 1; i < written.size(); ++i) {
    ASSERT_LT(written[i - 1], written[i]) << "write " << i;
  }
  while (auto e = errors.TryRecv()) EXPECT_EQ(*e, "server connection lost");

  std::printf(
      "%d cycles: %d threads, %zu buffers written, resident %lld KiB after %d, %lld KiB after %d\n",
      kCycles, baseline, written.size(), static_cast<long long>(warmRSS), kWarmUpCycles,
      static_cast<long long>(finalRSS), kCycles);
  // The address sanitizer's quarantine holds freed memory back on purpose.
  if (!soak::kUnderAddressSanitizer) {
    EXPECT_LE(finalRSS - warmRSS, kRSSSlackKiB);
  }
}

}  // namespace
}  // namespace tessavox
