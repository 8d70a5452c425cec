#pragma once

// UDP sockets on the mDNS port, joined to the mDNS group on every interface
// that can carry it, sending on one interface at a time. The port is shared
// with any other mDNS stack on the machine (avahi-daemon among them).

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/net/interfaces.h"
#include "pkg/task/signal.h"

namespace tessavox::discovery {

inline constexpr std::uint16_t kMdnsPort = 5353;

enum class Family { kIPv4, kIPv6 };

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::uint16_t Port() const;
};

struct Datagram {
  std::vector<std::uint8_t> data;
  Endpoint from;
  int ifindex = 0;       // the interface it arrived on
  bool toGroup = false;  // sent to the mDNS group, not to one of our addresses
};

// An event a poll can wait for: once notified it stays readable.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void Notify() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class MdnsSocket {
 public:
  ~MdnsSocket();
  MdnsSocket(const MdnsSocket&) = delete;
  MdnsSocket& operator=(const MdnsSocket&) = delete;

  Family family() const { return family_; }
  int fd() const { return fd_; }
  // The interfaces whose group membership succeeded.
  std::vector<int> Interfaces() const;
  // Those interfaces with their addresses of this socket's family.
  const std::map<int, std::vector<net::InterfaceAddress>>& Links() const { return links_; }

  base::Status SendGroup(std::span<const std::uint8_t> packet, int ifindex);
  base::Status SendTo(std::span<const std::uint8_t> packet, const Endpoint& to);
  // The next waiting datagram; none when nothing waits.
  base::Result<std::optional<Datagram>> Receive();
  // True when the sender shares a network with the interface the datagram
  // came in on (a link-local IPv6 sender always does).
  bool OnLink(const Datagram& d) const;

 private:
  friend base::Result<std::vector<std::unique_ptr<MdnsSocket>>> OpenMdnsSockets(bool, bool);
  MdnsSocket(Family family, int fd) : family_(family), fd_(fd), buffer_(65536) {}

  const Family family_;
  const int fd_;
  std::map<int, std::vector<net::InterfaceAddress>> links_;  // joined interface -> its addresses
  std::vector<std::uint8_t> buffer_;
};

// One socket per family asked for, joined on each interface that is up,
// multicast-capable and not loopback and has an address of that family. An
// error when no socket could be opened and joined at all.
base::Result<std::vector<std::unique_ptr<MdnsSocket>>> OpenMdnsSockets(bool ipv4, bool ipv6);

struct Readiness {
  std::vector<std::size_t> readable;  // indexes into the socket list
  bool woken = false;
  bool watched = false;  // `watchFd` is readable
};
// Until a socket or `watchFd` is readable, `wake` is notified or `deadline`
// passes.
base::Result<Readiness> WaitReadable(const std::vector<std::unique_ptr<MdnsSocket>>& sockets,
                                     const Wakeup* wake, task::Clock::time_point deadline,
                                     int watchFd = -1);

}  // namespace tessavox::discovery
