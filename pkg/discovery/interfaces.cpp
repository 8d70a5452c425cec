/*
 * Lists interfaces and addresses from getifaddrs: System reads a fresh list on each call and folds
 * its per-address entries into one NetInterface per name, and the IP helpers treat 16-byte
 * IPv4-mapped addresses as IPv4. getLocalIPs asks a lister for interfaces, then for each one's
 * addresses, and keeps the IPv4 ones.
 */
#include "pkg/discovery/interfaces.h"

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

namespace tessavox::discovery {
namespace {

// 4 bytes for AF_INET, 16 for AF_INET6, empty for null or any other family, which callers take as
// a sign to skip the entry.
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

// Tied to freeifaddrs so every return path frees the list.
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
      // getifaddrs repeats a name for each of its addresses: the first entry creates the interface
      // and sets its flags, later ones only fill in the hardware address, and the result keeps
      // first-seen order.
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const NetInterface& i) { return i.Name == a->ifa_name; });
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
      if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The link-layer address of the AF_PACKET entry, cut to 8 bytes, the size of sll_addr.
        it->HardwareAddr.assign(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, 8));
      }
    }
    return out;
  }

  base::Result<std::vector<InterfaceAddress>> Addresses(const NetInterface& iface) const override {
    auto all = listAll();
    if (!all) return base::Fail(all.error());
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* a = all->get(); a != nullptr; a = a->ifa_next) {
      if (iface.Name != a->ifa_name) continue;
      IP ip = bytesOf(a->ifa_addr);
      if (ip.empty()) continue;
      InterfaceAddress addr{std::move(ip), std::nullopt};
      // The mask stays empty unless it is IPv4 or IPv6, and getLocalIPs drops addresses without
      // one.
      if (IP mask = bytesOf(a->ifa_netmask); !mask.empty()) addr.mask = std::move(mask);
      out.push_back(std::move(addr));
    }
    return out;
  }
};

// The ::ffff:0:0/96 prefix of IPv4-mapped IPv6 addresses.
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
  // IPv4 and mapped addresses count within 127/8; native IPv6 only as ::1.
  if (auto v4 = ToIPv4(ip)) return (*v4)[0] == 127;
  if (ip.size() != 16) return false;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         ip[15] == 1;
}

std::string IPText(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Mapped addresses print in dotted IPv4 form.
  if (auto v4 = ToIPv4(ip)) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  } else {
    return "?";
  }
  return buf;
}

base::Result<std::vector<IP>> getLocalIPs(const InterfaceLister& lister) {
  auto ifaces = lister.Interfaces();
  if (!ifaces) return base::Fail(ifaces.error());
  std::vector<IP> out;
  for (const NetInterface& iface : *ifaces) {
    if (!iface.Up || iface.Loopback) continue;
    auto addrs = lister.Addresses(iface);
    if (!addrs) continue;
    for (const InterfaceAddress& a : *addrs) {
      if (!a.mask || IsLoopback(a.ip) || !ToIPv4(a.ip)) continue;
      out.push_back(a.ip);
    }
  }
  return out;
}

base::Result<std::vector<IP>> getLocalIPs() { return getLocalIPs(SystemInterfaces()); }

}  // namespace tessavox::discovery
