/*
 * Lists the host's network interfaces and their addresses from a getifaddrs snapshot taken afresh
 * on each call, and converts IP bytes between their 4- and 16-byte forms and text. Interfaces
 * merges the per-address entries into one record per name. Addresses rescans a new snapshot for
 * one name, so the two calls may see the host at different moments.
 */
#include "pkg/net/interfaces.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace tessavox::net {
namespace {

// Copies the raw address bytes in network order: 4 for IPv4 and 16 for IPv6. Any other family,
// such as a link-layer entry, or a null pointer gives an empty IP, which callers treat as no
// address.
IP bytesOf(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return IP(b, b + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return IP(b, b + 16);
  }
  return {};
}

using IfAddrs = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// The returned pointer owns the snapshot and hands it to freeifaddrs on every path out of the
// caller.
base::Result<IfAddrs> listAll() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Fail(fmt::format("list network interfaces: {}", std::strerror(errno)));
  }
  return IfAddrs(list, &freeifaddrs);
}

class System final : public InterfaceLister {
 public:
  base::Result<std::vector<NetInterface>> Interfaces() const override {
    auto all = listAll();
    if (!all) return base::Fail(all.error());
    std::vector<NetInterface> out;
    for (const ifaddrs* a = all->get(); a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      // getifaddrs lists an interface once per address. The first entry of a name creates its
      // record with index and flags; later entries only fill in the hardware address.
      auto it = std::ranges::find(out, std::string_view(a->ifa_name), &NetInterface::Name);
      if (it == out.end()) {
        NetInterface iface;
        iface.Name = a->ifa_name;
        iface.Index = static_cast<int>(if_nametoindex(a->ifa_name));
        iface.Up = (a->ifa_flags & IFF_UP) != 0;
        iface.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        iface.Multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(std::move(iface));
        it = out.end() - 1;
      }
      // The link-layer entry carries the hardware address.
      if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The reported length is clamped to the array's size. The loopback reports 6 and gives six
        // zero bytes.
        const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        it->HardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
      }
    }
    return out;
  }

  base::Result<std::vector<InterfaceAddress>> Addresses(const NetInterface& iface) const override {
    auto all = listAll();
    if (!all) return base::Fail(all.error());
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* a = all->get(); a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr || iface.Name != a->ifa_name) continue;
      IP ip = bytesOf(a->ifa_addr);
      if (ip.empty()) continue;
      InterfaceAddress addr{std::move(ip), std::nullopt};
      if (IP mask = bytesOf(a->ifa_netmask); !mask.empty()) addr.mask = std::move(mask);
      out.push_back(std::move(addr));
    }
    return out;
  }
};

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

const InterfaceLister& SystemInterfaces() {
  static const System system;
  return system;
}

std::optional<std::array<std::uint8_t, 4>> ToIPv4(const IP& ip) {
  std::array<std::uint8_t, 4> v4{};
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), v4.begin());
    return v4;
  }
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) {
    std::copy(ip.begin() + 12, ip.end(), v4.begin());
    return v4;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (auto v4 = ToIPv4(ip)) return (*v4)[0] == 127;
  if (ip.size() != 16) return false;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         ip[15] == 1;
}

std::string IPText(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (auto v4 = ToIPv4(ip)) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  } else {
    return "?";
  }
  return buf;
}

}  // namespace tessavox::net
