#pragma once

// The host's network interfaces, behind an interface so that tests can hand
// in listings the machine does not have.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace tessavox::net {

// An IP address in the form it was listed: 4 bytes, or 16 (IPv6, which may
// be the IPv4-mapped form ::ffff:a.b.c.d).
using IP = std::vector<std::uint8_t>;

struct InterfaceAddress {
  IP ip;
  std::optional<IP> mask;  // none: an address that is not a network
  bool operator==(const InterfaceAddress&) const = default;
};

struct NetInterface {
  int Index = 0;
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  bool Multicast = false;
  std::vector<std::uint8_t> HardwareAddr;  // empty: the interface has none
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  virtual base::Result<std::vector<NetInterface>> Interfaces() const = 0;
  virtual base::Result<std::vector<InterfaceAddress>> Addresses(
      const NetInterface& iface) const = 0;
};

// The listing of the network namespace of the calling thread.
const InterfaceLister& SystemInterfaces();

// The 4 bytes of an IPv4 address given in either form; none for other input.
std::optional<std::array<std::uint8_t, 4>> ToIPv4(const IP& ip);
bool IsLoopback(const IP& ip);
std::string IPText(const IP& ip);

}  // namespace tessavox::net
