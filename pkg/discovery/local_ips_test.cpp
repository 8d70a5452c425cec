/*
 * Runs getLocalIPs against FakeLister, whose listing each case sets, covering every filter rule,
 * output order, a failed listing passed through and an empty one, then once on the machine's own
 * interfaces.
 */
#include "pkg/discovery/local_ips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessavox::discovery {
namespace {

using net::InterfaceAddress;
using net::InterfaceLister;
using net::IP;
using net::NetInterface;
using ::testing::IsEmpty;

IP join(IP a, const IP& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const IP kMask24 = {255, 255, 255, 0};
// Eight 0xFF bytes then eight zeros: a /64 IPv6 mask.
const IP kMask64 = join(IP(8, 0xFF), IP(8, 0));

// The IPv4-mapped IPv6 form: ten zero bytes, 0xFF 0xFF, then the IPv4 address.
IP mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}
const IP kLinkLocal6 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const IP kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A listing the machine does not have; an interface without an entry in
// `addressesOf` fails to list its addresses.
class FakeLister final : public InterfaceLister {
 public:
  std::vector<NetInterface> listed;
  std::map<std::string, std::vector<InterfaceAddress>> addressesOf;
  bool failListing = false;

  base::Result<std::vector<NetInterface>> Interfaces() const override {
    // Returned unchanged; ListingFailureIsReturned compares the text word for word.
    if (failListing) return base::Fail("route ip+net: netlinkrib: too many open files");
    return listed;
  }
  base::Result<std::vector<InterfaceAddress>> Addresses(const NetInterface& iface) const override {
    const auto it = addressesOf.find(iface.Name);
    if (it == addressesOf.end()) return base::Fail("cannot list addresses");
    return it->second;
  }
};

// Multicast is set for any non-loopback interface; Index stays at its default.
NetInterface iface(std::string name, bool up, bool loopback = false) {
  NetInterface i;
  i.Name = std::move(name);
  i.Up = up;
  i.Loopback = loopback;
  i.Multicast = !loopback;
  return i;
}

TEST(GetLocalIPsTest, KeepsIPv4NetworksOfUpNonLoopbackInterfaces) {
  struct Case {
    const char* what;
    FakeLister lister;
    std::vector<IP> want;
  };
  std::vector<Case> cases;
  {
    // lo is dropped by its Loopback flag before its addresses are asked for, and eth0 holds only
    // fe80::1, which ToIPv4 rejects, so nothing is kept.
    Case c{"loopback and IPv6-only interfaces only", {}, {}};
    c.lister.listed = {iface("lo", true, true), iface("eth0", true)};
    c.lister.addressesOf["lo"] = {{{127, 0, 0, 1}, IP{255, 0, 0, 0}}, {kLoopback6, IP(16, 0xFF)}};
    c.lister.addressesOf["eth0"] = {{kLinkLocal6, kMask64}};
    cases.push_back(std::move(c));
  }
  {
    // The mapped address passes ToIPv4 and comes back as its 16 bytes, not converted; its mask is
    // twelve 0xFF bytes then a /24.
    Case c{"IPv4-mapped form kept as it came", {}, {mapped(192, 168, 1, 5)}};
    c.lister.listed = {iface("wlan0", true)};
    c.lister.addressesOf["wlan0"] = {{mapped(192, 168, 1, 5), join(IP(12, 0xFF), kMask24)}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"order of interfaces and addresses", {}, {}};
    // down0 is skipped for being down though its address would pass; eth0's two addresses keep
    // their listed order ahead of eth1's.
    c.lister.listed = {iface("eth0", true), iface("down0", false), iface("eth1", true)};
    c.lister.addressesOf["eth0"] = {{{198, 51, 100, 1}, kMask24}, {{198, 51, 100, 9}, kMask24}};
    c.lister.addressesOf["down0"] = {{{203, 0, 113, 5}, kMask24}};
    c.lister.addressesOf["eth1"] = {{{192, 0, 2, 1}, kMask24}};
    c.want = {{198, 51, 100, 1}, {198, 51, 100, 9}, {192, 0, 2, 1}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"an interface whose addresses cannot be listed is skipped", {}, {}};
    // broken0 has no addressesOf entry, so Addresses fails for it.
    c.lister.listed = {iface("broken0", true), iface("eth0", true)};
    c.lister.addressesOf["eth0"] = {{{198, 51, 100, 1}, kMask24}};
    c.want = {{198, 51, 100, 1}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"addresses without a mask and loopback addresses on a real interface", {}, {}};
    c.lister.listed = {iface("eth0", true)};
    c.lister.addressesOf["eth0"] = {{{198, 51, 100, 1}, std::nullopt},
                                    {{127, 0, 0, 2}, IP{255, 0, 0, 0}},
                                    {mapped(127, 0, 0, 3), IP(16, 0xFF)},
                                    {{198, 51, 100, 2}, kMask24}};
    c.want = {{198, 51, 100, 2}};
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    auto ips = getLocalIPs(c.lister);
    ASSERT_TRUE(ips) << c.what;
    EXPECT_EQ(*ips, c.want) << c.what;
  }
}

TEST(GetLocalIPsTest, ListingFailureIsReturned) {
  FakeLister lister;
  lister.failListing = true;
  auto ips = getLocalIPs(lister);
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error().Message(), "route ip+net: netlinkrib: too many open files");
}

TEST(GetLocalIPsTest, EmptyListingGivesEmptyList) {
  FakeLister lister;
  auto ips = getLocalIPs(lister);
  ASSERT_TRUE(ips);
  EXPECT_THAT(*ips, IsEmpty());
}

TEST(GetLocalIPsTest, SystemListingLeavesLoopbackOut) {
  // The real listing differs between machines, so only the loopback rule is checked.
  auto ips = getLocalIPs();
  ASSERT_TRUE(ips) << ips.error().Message();
  for (const IP& ip : *ips) EXPECT_FALSE(net::IsLoopback(ip)) << net::IPText(ip);
}

}  // namespace
}  // namespace tessavox::discovery
