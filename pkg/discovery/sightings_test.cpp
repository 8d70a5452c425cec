/*
 * Tests Sightings on a queue of capacity 10 fed with hand-built entries: `seen` and `goodbye`
 * build a server sighting or goodbye for an instance label, and `waiting` drains the queue into
 * "label:port" strings, front first, so each test reads the whole queue once at its end. The cases
 * cover the newest sighting per instance and its order, goodbyes, entries that are skipped,
 * overflow, log lines, and a reader thread taking from the queue while the producer runs.
 */
#include "pkg/discovery/sightings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/testing/log_capture.h"
#include "pkg/task/task.h"

namespace tessavox::discovery {
namespace {

using ::testing::ElementsAre;

ServiceEntry seen(std::string instance, int port, dns::IPv4 addr = {192, 0, 2, 7}) {
  ServiceEntry e;
  e.Name = std::move(instance) + "._tessavox-server._tcp.local.";
  e.Host = "kitchen.local.";
  e.AddrV4 = addr;
  e.Port = port;
  return e;
}

// A goodbye has no address or port; Take handles goodbyes before it checks for those.
ServiceEntry goodbye(std::string instance) {
  ServiceEntry e;
  e.Name = std::move(instance) + "._tessavox-server._tcp.local.";
  e.Goodbye = true;
  return e;
}

// What waits, as "Name:port" with the instance label only, front first.
std::vector<std::string> waiting(ServerQueue& q) {
  std::vector<std::string> out;
  while (auto info = q.TryRecv()) {
    // The label is everything before the first dot, so "Kitchen._tessavox-server._tcp.local."
    // becomes "Kitchen"; draining empties the queue.
    out.push_back((*info)->Name.substr(0, (*info)->Name.find('.')) + ":" +
                  std::to_string((*info)->Port));
  }
  return out;
}

// Traced: [K8927], then [K8927, D8927], then Kitchen's new port replaces its entry at the back,
// [D8927, K8928], and Den's unchanged repeat still moves Den behind it: [K8928, D8927].
TEST(SightingsTest, OneSightingPerInstanceTheNewest) {
  ServerQueue q(10);
  Sightings s(q);
  s.Take(seen("Kitchen", 8927));
  s.Take(seen("Den", 8927));
  s.Take(seen("Kitchen", 8928));
  s.Take(seen("Den", 8927));
  // Each instance once, with what it said last; the one seen longest ago
  // first.
  EXPECT_THAT(waiting(q), ElementsAre("Kitchen:8928", "Den:8927"));
}

TEST(SightingsTest, AGoodbyeTakesTheInstanceOutAtOnce) {
  base::LogCapture log;
  ServerQueue q(10);
  Sightings s(q);
  s.Take(seen("Kitchen", 8927));
  s.Take(seen("Den", 8927));
  s.Take(goodbye("Kitchen"));
  // Of one that waits for nobody: nothing changes.
  s.Take(goodbye("Attic"));
  ASSERT_EQ(q.Size(), 1u);
  auto den = q.TryRecv();
  EXPECT_EQ((*den)->Name, "Den._tessavox-server._tcp.local.");

  // Back where it was: news again.
  s.Take(seen("Kitchen", 8927));
  EXPECT_THAT(waiting(q), ElementsAre("Kitchen:8927"));
  // Two lines for the same address and port: only because the goodbye erased the logged entry does
  // the second sighting count as news.
  EXPECT_EQ(log.Count("Discovered server: Kitchen._tessavox-server._tcp.local. at 192.0.2.7:8927"),
            2);
}

TEST(SightingsTest, SkipsWhatIsNoServerToConnectTo) {
  struct Case {
    const char* what;
    ServiceEntry entry;
  };
  // Each case starts from a fresh queue and log holding one Kitchen sighting; a skipped entry must
  // leave that sighting and its single log line as they are.
  ServiceEntry player = seen("Den", 8927);
  player.Name = "Den._tessavox._tcp.local.";
  ServiceEntry ipv6Only = seen("Six", 8927);
  ipv6Only.AddrV4.reset();
  ipv6Only.AddrV6 = dns::IPv6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  ServiceEntry playerGoodbye = goodbye("Kitchen");
  // The name filter runs before the goodbye check, so a player's goodbye with the same label
  // leaves the server Kitchen waiting.
  playerGoodbye.Name = "Kitchen._tessavox._tcp.local.";
  const std::vector<Case> cases = {
      {"a player", player},
      {"IPv6 only", ipv6Only},
      {"port 0", seen("Zero", 0)},
      {"a player's goodbye of the same name", playerGoodbye},
  };
  for (const Case& c : cases) {
    base::LogCapture log;
    ServerQueue q(10);
    Sightings s(q);
    s.Take(seen("Kitchen", 8927));
    s.Take(c.entry);
    EXPECT_THAT(waiting(q), ElementsAre("Kitchen:8927")) << c.what;
    EXPECT_EQ(log.Count("Discovered server: "), 1) << c.what;
  }
}

TEST(SightingsTest, AFullQueueLosesTheOldestSighting) {
  ServerQueue q(10);
  Sightings s(q);
  // Eleven instances, S0 to S10, into capacity 10: when S10 arrives ten wait, so the front one,
  // S0, is dropped.
  for (int i = 0; i <= 10; ++i) s.Take(seen("S" + std::to_string(i), 8927));
  const auto names = waiting(q);
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "S1:8927");
  EXPECT_EQ(names.back(), "S10:8927");
}

TEST(SightingsTest, LogsAnInstanceWhenItIsNewOrHasMoved) {
  base::LogCapture log;
  ServerQueue q(10);
  Sightings s(q);
  // Three identical sightings log once; then the address changes, then the port, and each change
  // is a line.
  for (int i = 0; i < 3; ++i) s.Take(seen("Kitchen", 8927));
  s.Take(seen("Kitchen", 8927, {192, 0, 2, 8}));
  s.Take(seen("Kitchen", 8928, {192, 0, 2, 8}));
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("Discovered server: Kitchen._tessavox-server._tcp.local. at 192.0.2.7:8927",
                  "Discovered server: Kitchen._tessavox-server._tcp.local. at 192.0.2.8:8927",
                  "Discovered server: Kitchen._tessavox-server._tcp.local. at 192.0.2.8:8928"));
}

TEST(SightingsTest, AReaderNeverGetsAnOlderSightingAfterANewerOne) {
  // Two servers move from port to port while the owner reads: whatever the
  // reader takes, each one's ports only go up, and its last is never lost.
  ServerQueue q(10);
  Sightings s(q);
  constexpr int kMoves = 3000;
  std::atomic<bool> done{false};
  // Only the reader thread touches `taken` until Join, so the main thread reads it afterwards
  // without a lock.
  std::map<std::string, std::vector<int>> taken;
  task::Task reader("sightings-reader", [&] {
    const auto take = [&](const std::shared_ptr<ServerInfo>& info) {
      taken[info->Name].push_back(info->Port);
    };
    while (!done.load()) {
      // The 10 ms wait lets the loop see `done`; afterwards whatever still waits is drained
      // without waiting.
      if (auto info = q.RecvFor(std::chrono::milliseconds(10))) take(*info);
    }
    while (auto info = q.TryRecv()) take(*info);
  });
  for (int port = 1; port <= kMoves; ++port) {
    s.Take(seen("Kitchen", port));
    if (port % 7 == 0) s.Take(seen("Den", port));
  }
  done.store(true);
  reader.Join();
  const std::map<std::string, int> last = {{"Kitchen._tessavox-server._tcp.local.", kMoves},
                                           {"Den._tessavox-server._tcp.local.", kMoves / 7 * 7}};
  for (const auto& [name, ports] : taken) {
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end())) << name;
    // Together with is_sorted, no equal neighbours means the ports each reader saw strictly
    // increase.
    EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end()) << name;
    ASSERT_TRUE(last.contains(name)) << name;
    EXPECT_EQ(ports.back(), last.at(name)) << name;
  }
  EXPECT_EQ(taken.size(), 2u);
}

}  // namespace
}  // namespace tessavox::discovery
