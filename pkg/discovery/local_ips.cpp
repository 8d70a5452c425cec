/*
 * Keeps the IPv4 addresses of interfaces that are up and not loopback; the overload without
 * arguments reads the system listing.
 */
#include "pkg/discovery/local_ips.h"

namespace tessavox::discovery {

base::Result<std::vector<net::IP>> getLocalIPs(const net::InterfaceLister& lister) {
  auto ifaces = lister.Interfaces();
  if (!ifaces) return base::Fail(ifaces.error());
  std::vector<net::IP> out;
  for (const net::NetInterface& iface : *ifaces) {
    if (!iface.Up || iface.Loopback) continue;
    auto addrs = lister.Addresses(iface);
    // A failure listing one interface's addresses skips it; only a failed interface listing fails
    // the call.
    if (!addrs) continue;
    for (const net::InterfaceAddress& a : *addrs) {
      if (!a.mask || net::IsLoopback(a.ip) || !net::ToIPv4(a.ip)) continue;
      out.push_back(a.ip);
    }
  }
  return out;
}

base::Result<std::vector<net::IP>> getLocalIPs() { return getLocalIPs(net::SystemInterfaces()); }

}  // namespace tessavox::discovery
