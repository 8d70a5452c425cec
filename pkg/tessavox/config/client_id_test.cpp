/*
 * Drives ResolveClientID through a table of cases, each swapping in a fixed interface list and an
 * optional recording writer, then checking the returned ID, the captured log lines and what was
 * written. Further tests cover the uniqueness of generated IDs, a round trip through a real config
 * file, the MAC selection rules and the platform's own interface list.
 */
#include "pkg/tessavox/config/client_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "pkg/base/testing/log_capture.h"
#include "pkg/tessavox/config/config_common.h"
#include "pkg/tessavox/config/config_player.h"
#include "pkg/tessavox/config/testing/config_files.h"

namespace tessavox::config {
namespace {

using net::NetInterface;

NetInterface iface(std::string name, bool up, bool loopback, std::vector<uint8_t> hardwareAddr) {
  NetInterface i;
  i.Name = std::move(name);
  i.Up = up;
  i.Loopback = loopback;
  i.HardwareAddr = std::move(hardwareAddr);
  return i;
}

// The loopback carries an all-zero address as well, so two separate rules reject it.
const NetInterface kLoopback = iface("lo", true, true, {0, 0, 0, 0, 0, 0});
const NetInterface kEth0 = iface("eth0", true, false, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
const NetInterface kWlan0 = iface("wlan0", true, false, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01});

// Swaps in a fixed interface list for one test.
class FixedInterfaces {
 public:
  // Saves the current lister and restores it on destruction, so one case's list never leaks into
  // the next case or test.
  explicit FixedInterfaces(std::vector<NetInterface> list) : saved_(listInterfaces) {
    listInterfaces = [list = std::move(list)] { return list; };
  }
  ~FixedInterfaces() { listInterfaces = saved_; }

 private:
  std::function<std::vector<NetInterface>()> saved_;
};

// A writer that records what it was asked to store, and may fail.
struct RecordingWriter {
  std::vector<std::string> written;
  bool fail = false;
  ClientIDWriter writer() {
    // The lambda captures this, so the writer must not outlive its RecordingWriter; in the loop
    // both live for one iteration.
    return [this](const std::string& id) -> base::Status {
      written.push_back(id);
      // The ID is recorded before failing, so a failed write still shows up in written.
      if (fail) return base::Fail("disk full");
      return {};
    };
  }
};

bool isUUIDv4(const std::string& s) {
  // The third group must start with 4 and the fourth with 8, 9, a or b, the version and variant of
  // a random UUID.
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

TEST(ResolveClientIDTest, Sources) {
  struct Case {
    const char* what;
    const char* overrideID;
    const char* stored;
    std::vector<NetInterface> interfaces;
    bool hasWriter;
    bool writerFails;
    const char* want;                // nullptr: a generated UUID
    std::vector<std::string> lines;  // "%s" stands for the ID
    bool writes;
  };
  // In the failing-writer cases the error line comes first because tryPersist logs before
  // logClientID runs, and the ID line still says persisted since only the writer's presence
  // counts. In the interface cases eth0 sorts before wlan0, and the no-usable list trips each
  // rejection rule once.
  const Case cases[] = {
      {"override equal to the stored value",
       "abc",
       "abc",
       {kEth0},
       true,
       false,
       "abc",
       {"client_id: abc (source: override)"},
       false},
      {"override that differs, with a writer",
       "abc",
       "old",
       {kEth0},
       true,
       false,
       "abc",
       {"client_id: abc (source: override, persisted)"},
       true},
      {"override that differs, without a writer",
       "abc",
       "",
       {kEth0},
       false,
       false,
       "abc",
       {"client_id: abc (source: override)"},
       false},
      {"override that differs, with a failing writer",
       "abc",
       "",
       {kEth0},
       true,
       true,
       "abc",
       {"client_id: could not persist override: disk full",
        "client_id: abc (source: override, persisted)"},
       true},
      {"the stored value",
       "",
       "stored-id",
       {kEth0},
       true,
       false,
       "stored-id",
       {"client_id: stored-id (source: config)"},
       false},
      {"the lowest-named interface's address",
       "",
       "",
       {kLoopback, kWlan0, kEth0},
       true,
       false,
       "00:1a:2b:3c:4d:5e",
       {"client_id: 00:1a:2b:3c:4d:5e (source: mac)"},
       false},
      {"no usable interface: generated and written",
       "",
       "",
       {kLoopback, iface("down0", false, false, {1, 2, 3, 4, 5, 6}),
        iface("zero0", true, false, {0, 0, 0, 0, 0, 0}),
        iface("bcast0", true, false, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
        iface("short0", true, false, {1, 2, 3, 4}),
        iface("long0", true, false, {1, 2, 3, 4, 5, 6, 7, 8})},
       true,
       false,
       nullptr,
       {"client_id: %s (source: generated, persisted)"},
       true},
      {"generated without a writer",
       "",
       "",
       {},
       false,
       false,
       nullptr,
       {"client_id: %s (source: generated)"},
       false},
      {"generated with a failing writer",
       "",
       "",
       {},
       true,
       true,
       nullptr,
       {"client_id: could not persist generated id: disk full",
        "client_id: %s (source: generated, persisted)"},
       true},
  };
  for (const Case& c : cases) {
    FixedInterfaces fixed(c.interfaces);
    RecordingWriter rec;
    rec.fail = c.writerFails;
    base::LogCapture capture;
    const base::Result<std::string> id =
        ResolveClientID(c.overrideID, c.stored, c.hasWriter ? rec.writer() : ClientIDWriter());
    ASSERT_TRUE(id.has_value()) << c.what;
    if (c.want != nullptr) {
      EXPECT_EQ(*id, c.want) << c.what;
    } else {
      EXPECT_TRUE(isUUIDv4(*id)) << c.what << ": " << *id;
    }
    std::vector<std::string> wantLines;
    for (std::string line : c.lines) {
      // A generated ID is unknown in advance, so the placeholder is replaced with the returned ID
      // before the lines are compared.
      if (const size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, *id);
      wantLines.push_back(line);
    }
    EXPECT_EQ(capture.Lines(), wantLines) << c.what;
    // At most one write is expected, always of the returned ID; cases that store nothing expect an
    // empty list.
    EXPECT_EQ(rec.written, c.writes ? std::vector<std::string>{*id} : std::vector<std::string>{})
        << c.what;
  }
}

TEST(ResolveClientIDTest, GeneratedIDsDiffer) {
  FixedInterfaces fixed({});
  // The braces build an empty writer, and with no interfaces both calls reach newUUID.
  const std::string a = *ResolveClientID("", "", {});
  const std::string b = *ResolveClientID("", "", {});
  EXPECT_TRUE(isUUIDv4(a)) << a;
  EXPECT_NE(a, b);
}

// The real writer path: a generated ID lands in the file and is read back as
// the stored value on the next start.
TEST(ResolveClientIDTest, GeneratedIDSurvivesARestart) {
  FixedInterfaces fixed({});
  testing::TempDir tmp;
  const std::string path = tmp / "tessavox/player.yaml";
  // A leading comment and an unrelated key let the check below show that the written client_id
  // follows the existing content, which is kept as it was.
  testing::WriteFile(path, "# keep me\nname: Den\n");
  const ClientIDWriter writer = [&](const std::string& id) {
    return WriteStringKey(path, "client_id", id);
  };
  const std::string first = *ResolveClientID("", "", writer);
  const base::Result<LoadedPlayerConfig> loaded = LoadPlayerConfig(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->file->ClientID, first);
  EXPECT_TRUE(testing::ReadFile(path).starts_with("# keep me\nname: Den\nclient_id: "));
  base::LogCapture capture;
  // The loaded value goes in as stored, so this call takes the config branch and returns the same
  // ID without generating another.
  EXPECT_EQ(*ResolveClientID("", loaded->file->ClientID, writer), first);
  EXPECT_TRUE(capture.Contains("(source: config)"));
}

TEST(PickStableMACTest, ChecksEachRule) {
  EXPECT_EQ(pickStableMAC({}), std::nullopt);
  EXPECT_EQ(pickStableMAC({kWlan0}), "de:ad:be:ef:00:01");
  // With both interfaces given, eth0 wins over wlan0 by name, whatever their order in the list.
  EXPECT_EQ(pickStableMAC({kWlan0, kEth0}), "00:1a:2b:3c:4d:5e");
  // Byte order of names: upper case sorts first.
  EXPECT_EQ(pickStableMAC({kEth0, iface("Eth9", true, false, {2, 2, 2, 2, 2, 2})}),
            "02:02:02:02:02:02");
  EXPECT_TRUE(isZeroMAC({0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(isZeroMAC({0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(isBroadcastMAC({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_FALSE(isBroadcastMAC({0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
}

TEST(ListInterfacesTest, PlatformListHasTheLoopback) {
  const std::vector<NetInterface> list = listInterfaces();
  // No FixedInterfaces is active here, so the platform lister runs; the loopback is looked up by
  // the name lo.
  const auto lo = std::ranges::find(list, std::string("lo"), &NetInterface::Name);
  ASSERT_NE(lo, list.end());
  EXPECT_TRUE(lo->Loopback);
  EXPECT_TRUE(lo->Up);
  EXPECT_EQ(lo->HardwareAddr.size(), 6u);
}

}  // namespace
}  // namespace tessavox::config
