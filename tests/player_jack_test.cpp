// The player's capability probe against a private jackd: a JACK server opens
// streams at its own rate only, so that is the only rate the player offers.

#include <gtest/gtest.h>

#include <set>

#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/output/query.h"
#include "pkg/protocol/testing/scripted_server.h"
#include "pkg/tessavox/player/player.h"

namespace tessavox {
namespace {

class PlayerJackTest : public device::testbeds::JackSuite {};

TEST_F(PlayerJackTest, AdvertisesOnlyTheServersRate) {
  auto caps = output::QueryDeviceCapabilities("");
  ASSERT_TRUE(caps) << caps.error().Message();
  ASSERT_EQ(caps->SampleRates.size(), 1u);
  const std::int32_t serverRate = caps->SampleRates.front();

  auto server = protocol::testing::ScriptedServer::Start();
  player::PlayerConfig config;
  config.ServerAddr = server->Addr();
  config.ClientID = "jack-test";
  auto player = player::NewPlayer(config);
  ASSERT_TRUE(player->Connect());
  auto conn = server->Accept();
  ASSERT_TRUE(conn);
  const nlohmann::json hello = conn->Hello();
  std::set<std::int32_t> rates;
  for (const auto& format : hello["player@v1_support"]["supported_formats"]) {
    rates.insert(format["sample_rate"].get<std::int32_t>());
  }
  EXPECT_EQ(rates, std::set<std::int32_t>{serverRate});
  EXPECT_TRUE(player->Close());
}

}  // namespace
}  // namespace tessavox
