/*
 * Tests the start-up steps against real files in a temporary directory, the host name and a local
 * test server. The client-ID tests check that an override is written into the loaded file and that
 * a stored ID leaves the file untouched. The static-delay test checks through both the log and the
 * file that only a changed value is written. The PlayerStart tests run the task against a server
 * that never answers the hello, a refused address and a failing build, and check what Stop and
 * Take return.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/testing/log_capture.h"
#include "pkg/base/testing/patience.h"
#include "pkg/base/testing/scoped_env.h"
#include "pkg/protocol/testing/ws_test_server.h"
#include "pkg/tessavox/config/testing/config_files.h"

namespace tessavox::app {
namespace {

config::PlayerConfigFile withClientID(std::string id) {
  config::PlayerConfigFile file;
  file.ClientID = std::move(id);
  return file;
}

config::PlayerConfigFile withStaticDelay(std::int32_t ms) {
  config::PlayerConfigFile file;
  file.StaticDelayMs = ms;
  return file;
}

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(PlayerNameTest, OptionOrHostName) {
  EXPECT_EQ(playerName("Kitchen"), "Kitchen");
  char host[HOST_NAME_MAX + 1] = {};
  // Same call and buffer size as playerName, so the expected name matches even when the host name
  // fills the buffer.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(playerName(""), std::string(host) + "-tessavox-player");
}

TEST(ResolveClientIDTest, AnOverrideIsWrittenIntoTheLoadedFile) {
  TempDir dir;
  const std::string path = dir / "player.yaml";
  WriteFile(path, "name: Den\n");
  base::Result<std::string> id =
      resolveClientIDFromConfig("kitchen-1", config::PlayerConfigFile(), path);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, "kitchen-1");
  EXPECT_EQ(ReadFile(path), "name: Den\nclient_id: kitchen-1\n");

  // The stored ID wins over a new one, and nothing is written.
  const std::string before = ReadFile(path);
  base::Result<std::string> again = resolveClientIDFromConfig("", withClientID("stored-id"), path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "stored-id");
  EXPECT_EQ(ReadFile(path), before);
}

TEST(ResolveClientIDTest, WithoutAnyPathStillResolves) {
  base::LogCapture log;
  ScopedEnv env;
  // With both variables unset, DefaultPlayerConfigPath fails, so persistencePath logs and returns
  // empty, and the ID is still resolved with no writer.
  env.Set("HOME", std::nullopt).Set("XDG_CONFIG_HOME", std::nullopt);
  base::Result<std::string> id = resolveClientIDFromConfig("", std::nullopt, "");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_TRUE(log.Contains("client_id: no config path available for persistence: "));
}

TEST(PersistStaticDelayTest, WritesOnlyANewValue) {
  base::LogCapture log;
  TempDir dir;
  const std::string path = dir / "player.yaml";
  WriteFile(path, "static_delay_ms: 40\n");
  // The loaded value equals the new one, so neither a log line nor a write is expected, and the
  // file is compared byte for byte.
  persistStaticDelayToConfig(40, withStaticDelay(40), path);
  EXPECT_EQ(log.Count("static_delay_ms:"), 0);
  EXPECT_EQ(ReadFile(path), "static_delay_ms: 40\n");

  // 40 in the file object against 75 makes PersistStaticDelay report a write, and that success
  // line names the path.
  persistStaticDelayToConfig(75, withStaticDelay(40), path);
  EXPECT_TRUE(log.Contains("static_delay_ms: persisted 75 to " + path));
  EXPECT_EQ(ReadFile(path), "static_delay_ms: 75\n");
}

// A player that connects to `addr` and plays nowhere: it probes no device.
PlayerStart::Build playerFor(std::string addr) {
  return [addr = std::move(addr)]() -> base::Result<std::unique_ptr<player::Player>> {
    player::PlayerConfig config;
    config.ServerAddr = addr;
    config.PlayerName = "Den";
    config.ClientID = "den-1";
    config.MaxSampleRate = 48000;
    return player::NewPlayer(std::move(config));
  };
}

TEST(PlayerStartTest, StopEndsAHandshakeThatNeverAnswers) {
  auto server = protocol::testing::Server::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  PlayerStart start(playerFor((*server)->Addr()));
  // The client's hello arrives and nothing answers it.
  const std::shared_ptr<protocol::testing::Peer> peer = (*server)->Accept();
  ASSERT_TRUE(peer);
  // Reading the hello shows the player was built and is inside the handshake, so Stop takes the
  // branch that closes an existing player.
  ASSERT_TRUE(peer->Read().has_value());
  EXPECT_FALSE(start.Finished().Fired());

  const auto began = std::chrono::steady_clock::now();
  const std::optional<base::Status> closed = start.Stop();
  // Far below the five seconds the handshake would wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  // closed holds a value because a player was built; its inner status tells whether Close
  // succeeded.
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->has_value());
  EXPECT_TRUE(start.Finished().Fired());
  // The peer sees the connection end, so Close reached the socket.
  EXPECT_TRUE(peer->WaitEnded().has_value());
}

TEST(PlayerStartTest, TakeGivesTheLineThatEndsTheProgram) {
  struct Case {
    const char* what;
    PlayerStart::Build build;
    std::string line;
  };
  // Only the start of each message is compared, through rfind at 0, since the text after
  // "Connection failed: " comes from the socket error.
  const Case cases[] = {
      {"a refused connection", playerFor("127.0.0.1:1"), "Connection failed: "},
      {"a step before the player fails",
       [] { return base::Result<std::unique_ptr<player::Player>>(base::Fail("client_id: no id")); },
       "client_id: no id"},
  };
  for (const Case& c : cases) {
    PlayerStart start(c.build);
    // Take is called only after Finished has fired, as PlayerStart requires, with kPatience
    // bounding the wait.
    EXPECT_TRUE(start.Finished().WaitFor(tessavox::testing::kPatience)) << c.what;
    base::Result<std::unique_ptr<player::Player>> player = start.Take();
    ASSERT_FALSE(player.has_value()) << c.what;
    EXPECT_EQ(player.error().Message().rfind(c.line, 0), 0u)
        << c.what << ": " << player.error().Message();
  }
}

}  // namespace
}  // namespace tessavox::app
