/*
 * Checks the IP helpers on fixed byte values, and checks on the real host that the loopback
 * interface is listed once with its flags, index, hardware address and masked address.
 */
#include "pkg/net/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tessavox::net {
namespace {

// Builds the IPv4-mapped form ::ffff:a.b.c.d.
IP mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}
// fe80::1 is a 16-byte address that is neither mapped nor loopback.
const IP kLinkLocal6 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const IP kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(IPTest, FormsAndText) {
  EXPECT_EQ(IPText({192, 0, 2, 7}), "192.0.2.7");
  EXPECT_EQ(IPText(mapped(192, 168, 1, 5)), "192.168.1.5");
  EXPECT_EQ(IPText(kLinkLocal6), "fe80::1");
  // Three bytes is neither form, so the text is "?".
  EXPECT_EQ(IPText({1, 2, 3}), "?");
  EXPECT_EQ(ToIPv4(mapped(10, 1, 2, 3)), (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_FALSE(ToIPv4(kLinkLocal6));
  EXPECT_FALSE(ToIPv4({1, 2, 3}));
  EXPECT_TRUE(IsLoopback(kLoopback6));
  EXPECT_TRUE(IsLoopback({127, 9, 9, 9}));
  EXPECT_TRUE(IsLoopback(mapped(127, 0, 0, 1)));
  EXPECT_FALSE(IsLoopback(kLinkLocal6));
}

// The loopback interface is the one every namespace has: it is listed once,
// with its flags, its index and the link layer's all-zero address, and its
// addresses carry their masks.
TEST(SystemInterfacesTest, ListsTheLoopbackWithItsAddresses) {
  auto ifaces = SystemInterfaces().Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().Message();
  // Counting by name checks that the several getifaddrs entries of lo were merged into one record.
  EXPECT_EQ(std::ranges::count(*ifaces, std::string("lo"), &NetInterface::Name), 1);
  const auto lo = std::ranges::find(*ifaces, std::string("lo"), &NetInterface::Name);
  ASSERT_NE(lo, ifaces->end());
  EXPECT_TRUE(lo->Up);
  EXPECT_TRUE(lo->Loopback);
  EXPECT_GT(lo->Index, 0);
  // The loopback's link-layer entry reports six zero bytes.
  EXPECT_EQ(lo->HardwareAddr, std::vector<std::uint8_t>(6, 0));

  auto addrs = SystemInterfaces().Addresses(*lo);
  ASSERT_TRUE(addrs) << addrs.error().Message();
  const InterfaceAddress want{{127, 0, 0, 1}, IP{255, 0, 0, 0}};
  EXPECT_NE(std::ranges::find(*addrs, want), addrs->end());
}

}  // namespace
}  // namespace tessavox::net
