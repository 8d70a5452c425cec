// Many connections, each streaming until the server drops it: a lost
// connection must leave no thread behind, even before its receiver is
// closed, and memory must stay flat across the cycles.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/patience.h"
#include "pkg/protocol/testing/thread_census.h"
#include "pkg/task/chan.h"
#include "pkg/task/select.h"
#include "pkg/tessavox/engine/receiver.h"
#include "tests/process_stats.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;

constexpr int kCycles = 50;
constexpr int kWarmUpCycles = 5;
using testing::kPatience;
// Resident memory may wander this much once the allocator has warmed up.
constexpr std::int64_t kRSSSlackKiB = 16 * 1024;

std::unique_ptr<trial::TrialServer> startServer(const char* codec) {
  trial::TrialConfig tc;
  tc.listen = "127.0.0.1:0";
  tc.codec = codec;
  tc.leadMs = 100;
  tc.dropAfterS = 0.3;
  auto server = trial::NewTrialServer(tc);
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

// Lost but not yet closed: every task of the receiver and its scheduler has
// ended; only the protocol client's own threads wait for the client to go.
bool onlyClientThreads(const std::vector<soak::ThreadInfo>& threads) {
  return std::ranges::all_of(
      threads, [](const soak::ThreadInfo& t) { return t.Name.starts_with("tv-ws-"); });
}

TEST(EngineSoakTest, LostConnectionsLeaveNoThreadsAndFlatMemory) {
  auto pcm = startServer("pcm");
  auto flac = startServer("flac");
  ASSERT_TRUE(pcm && flac);
  const std::set<pid_t> baseline = protocol::testing::ThreadIds();
  std::int64_t warmRSS = 0;

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    trial::TrialServer& server = cycle % 2 == 0 ? *pcm : *flac;
    task::Chan<std::string> errors(16);
    engine::ReceiverConfig rc;
    rc.ServerAddr = server.Address();
    rc.ClientID = "soak-player";
    rc.BufferMs = 40;
    rc.OnError = [&](const base::Error& e) { errors.TrySend(std::string(e.Message())); };
    auto made = engine::NewReceiver(rc);
    ASSERT_TRUE(made);
    std::unique_ptr<engine::Receiver> receiver = std::move(*made);
    ASSERT_TRUE(receiver->Connect());

    // Play as the player's consumer would, until the server drops us.
    int played = 0;
    const auto output = receiver->Output();
    task::Select sel;
    std::optional<audio::Buffer> buffer;
    const task::Select::Case got = sel.Recv(*output, buffer);
    sel.On(receiver->Done());
    sel.Until(task::Clock::now() + kPatience);
    for (task::Select::Case taken = sel.Wait(); taken == got && buffer; taken = sel.Wait()) {
      ++played;
      buffer.reset();
    }
    ASSERT_TRUE(receiver->Done().Fired()) << "the server never dropped the connection";
    EXPECT_GT(played, 0);
    EXPECT_EQ(errors.TryRecv().value_or(""), "server connection lost");
    EXPECT_FALSE(errors.TryRecv());

    const auto left = soak::WaitThreadsSince(baseline, onlyClientThreads, kPatience);
    EXPECT_TRUE(onlyClientThreads(left)) << soak::Names(left);
    receiver.reset();
    const auto gone = soak::WaitThreadsSince(
        baseline, [](const auto& threads) { return threads.empty(); }, kPatience);
    EXPECT_TRUE(gone.empty()) << soak::Names(gone);

    if (cycle + 1 == kWarmUpCycles) warmRSS = soak::ResidentKiB();
  }

  EXPECT_EQ(pcm->Stats().connections + flac->Stats().connections, kCycles);
  const std::int64_t finalRSS = soak::ResidentKiB();
  std::printf("resident %lld KiB after %d cycles, %lld KiB after %d\n",
              static_cast<long long>(warmRSS), kWarmUpCycles, static_cast<long long>(finalRSS),
              kCycles);
  // The address sanitizer's quarantine holds freed memory back on purpose.
  if (!soak::kUnderAddressSanitizer) {
    EXPECT_LE(finalRSS - warmRSS, kRSSSlackKiB);
  }
}

}  // namespace
}  // namespace tessavox
