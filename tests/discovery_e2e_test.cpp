// The player program finds the trial server by mDNS, as users run them: two
// real processes in two network namespaces joined by a veth link, the server
// announcing itself, the player started without a server address. When the
// server restarts on another port, the player finds it there and plays again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/audio/device/testing/process.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/base/format.h"
#include "pkg/base/testing/patience.h"
#include "pkg/discovery/testing/netns.h"
#include "pkg/discovery/testing/question_watch.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using device::testbeds::Child;
using discovery::testbed::MdnsBedEnvironment;
using discovery::testbed::MdnsTestbed;
using testing::kPatience;

// Both before any thread or child exists: the players play into the silent
// null backend, and everything runs inside the bed's namespaces.
[[maybe_unused]] ::testing::Environment* const kNoSoundSystem =
    ::testing::AddGlobalTestEnvironment(new device::testbeds::NoSoundSystem);
[[maybe_unused]] ::testing::Environment* const kBed =
    ::testing::AddGlobalTestEnvironment(new MdnsBedEnvironment);

constexpr const char* kInstance = "Kitchen";
// The server's namespace is the bed's first peer: nothing else listens there.
constexpr int kFirstPort = 8927;
constexpr int kSecondPort = 8928;

// What users may expect once a moved server announces itself: the player
// has found it, connected and started playing.
constexpr auto kFoundAgainWithin = 10s;
constexpr auto kPlayingAgainWithin = 15s;

class DiscoveryE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = device::testbeds::TempDir::New();
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = std::move(*dir);
  }

  // The trial server in the first peer's namespace, announced as kInstance,
  // once its announcement is out.
  std::unique_ptr<Child> startServer(int port) {
    auto child = Child::Start(
        {{"ip", "netns", "exec", MdnsBedEnvironment::Bed()->NamespaceName("p1"), TRIAL_SERVER_PATH,
          "--listen", fmt::format("0.0.0.0:{}", port), "--mdns", kInstance},
         {},
         {}});
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return nullptr;
    const auto announced = (*child)->WaitForLine(
        fmt::format("Advertising mDNS service: {} on port {} (type: _tessavox-server._tcp)",
                    kInstance, port),
        kPatience);
    EXPECT_TRUE(announced) << announced.error().Message();
    return announced ? std::move(*child) : nullptr;
  }

  // The player in the test's own namespace, without a server address.
  std::unique_ptr<Child> startPlayer() {
    const std::string home = dir_->File("home");
    device::testbeds::ChildOptions options;
    options.argv = {TESSAVOX_PLAYER_PATH,    "--no-tui", "--name", "Den", "--log-file",
                    dir_->File("player.log")};
    // No configuration file of the machine's or the user's may take part.
    options.env = {
        {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}, {"TESSAVOX_PLAYER_CONFIG", ""}};
    auto child = Child::Start(std::move(options));
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  static std::string address(int port) {
    return fmt::format("{}:{}", MdnsTestbed::kPeerFirst, port);
  }

  std::unique_ptr<device::testbeds::TempDir> dir_;
};

std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now()));
}

// A server moves after the player has played through this many whole browse
// queries: each queued a sighting of the old address, and the player's queue
// holds ten.
struct Move {
  const char* name;
  int wholeQueriesPlayed;
};

void PrintTo(const Move& move, std::ostream* out) { *out << move.name; }

class ServerMovesTest : public DiscoveryE2ETest, public ::testing::WithParamInterface<Move> {};

TEST_P(ServerMovesTest, ThePlayerFindsItAgainOnItsNewPortAndPlays) {
  auto first = startServer(kFirstPort);
  ASSERT_TRUE(first);
  auto player = startPlayer();
  ASSERT_TRUE(player);

  for (const std::string& line :
       {"Discovered server at " + address(kFirstPort),
        "Connected to server: " + address(kFirstPort), std::string("Startup buffering complete")}) {
    const auto seen = player->WaitForLine(line, kPatience);
    ASSERT_TRUE(seen) << seen.error().Message();
  }
  const auto streaming = first->WaitForLine("stream start #1", kPatience);
  ASSERT_TRUE(streaming) << streaming.error().Message();
  if (const int whole = GetParam().wholeQueriesPlayed; whole > 0) {
    // The player's browse queries as they go out, from now on: the query
    // after `whole` of them follows `whole` that are over.
    auto queries = discovery::testbed::QuestionWatch::Open("tvx-p1", "_tessavox-server._tcp.local",
                                                           MdnsTestbed::kSelfFirst);
    ASSERT_TRUE(queries) << queries.error().Message();
    for (int begun = 0; begun <= whole; ++begun) {
      ASSERT_TRUE((*queries)->Next(kPatience)) << "the player stopped browsing while it played";
    }
  }

  // The server goes away with a goodbye, and comes back elsewhere.
  ASSERT_TRUE(first->Signal(SIGTERM));
  const base::Result<int> firstStatus = first->Wait(kPatience);
  ASSERT_TRUE(firstStatus) << firstStatus.error().Message();
  EXPECT_EQ(*firstStatus, 0) << first->CollectOutput();
  const auto lost = player->WaitForLine("server connection lost", kPatience);
  ASSERT_TRUE(lost) << lost.error().Message();
  const auto lostAt = std::chrono::steady_clock::now();

  auto second = startServer(kSecondPort);
  ASSERT_TRUE(second);
  const auto announcedAt = std::chrono::steady_clock::now();
  const auto found = player->WaitForLine(
      fmt::format("Reconnect: connected to {} on attempt ", address(kSecondPort)),
      until(announcedAt + kFoundAgainWithin));
  ASSERT_TRUE(found) << found.error().Message();
  const auto foundAt = std::chrono::steady_clock::now();
  const auto playing =
      player->WaitForLine("Startup buffering complete", until(announcedAt + kPlayingAgainWithin));
  ASSERT_TRUE(playing) << playing.error().Message();
  const auto playingAgainAt = std::chrono::steady_clock::now();
  const auto streamingAgain = second->WaitForLine("stream start #1", kPatience);
  ASSERT_TRUE(streamingAgain) << streamingAgain.error().Message();

  RecordProperty("found_again_after_announcement", base::FormatDuration(foundAt - announcedAt));
  RecordProperty("playing_again_after_announcement",
                 base::FormatDuration(playingAgainAt - announcedAt));
  RecordProperty("playing_again_after_loss", base::FormatDuration(playingAgainAt - lostAt));

  // A clean stop, which a sanitizer's report would have turned into a
  // failing status.
  ASSERT_TRUE(player->Signal(SIGTERM));
  const base::Result<int> playerStatus = player->Wait(kPatience);
  ASSERT_TRUE(playerStatus) << playerStatus.error().Message();
  EXPECT_EQ(*playerStatus, 0) << player->CollectOutput();
}

INSTANTIATE_TEST_SUITE_P(Moves, ServerMovesTest,
                         ::testing::Values(Move{"RightAfterTheStart", 0},
                                           Move{"AfterItsQueueFilledUp", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavox
