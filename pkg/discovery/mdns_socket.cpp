/*
 * Opens at most one UDP socket per address family on the mDNS port and joins the multicast group
 * on each interface that is up, is not loopback, supports multicast and has an address of that
 * family. Each socket keeps the addresses of the interfaces it joined. Receive drains queued
 * datagrams without blocking and tags each with its arrival interface and whether it was sent to
 * the group; OnLink then decides whether the sender shares a subnet with that interface.
 * WaitReadable blocks on all sockets, an optional eventfd wakeup and one extra descriptor until
 * something is readable or a deadline passes. Callers open with OpenMdnsSockets, wait, then call
 * Receive until it returns nothing.
 */
#include "pkg/discovery/mdns_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace tessavox::discovery {
namespace {

// IPv4 multicast group that sockets join, send to and compare arriving destinations against.
constexpr std::uint8_t kGroupV4[4] = {224, 0, 0, 251};
// IPv6 counterpart of the group above, used in the same three places.
const in6_addr kGroupV6 = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB}}};

// Reads errno, so it must run right after the failing call, before anything else can change errno.
base::Error sysError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Sets an int-valued socket option and reports whether setsockopt succeeded.
bool setInt(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// Interfaces that can carry mDNS, with their addresses.
struct Link {
  int index = 0;
  std::vector<net::InterfaceAddress> addrs;
};

// An interface is dropped if the lister fails for it or if none of its addresses match the family.
// A failing interface listing yields an empty result, and OpenMdnsSockets then skips the family
// silently.
std::vector<Link> mdnsLinks(Family family) {
  std::vector<Link> out;
  const net::InterfaceLister& lister = net::SystemInterfaces();
  auto ifaces = lister.Interfaces();
  if (!ifaces) return out;
  for (const net::NetInterface& iface : *ifaces) {
    if (!iface.Up || iface.Loopback || !iface.Multicast || iface.Index <= 0) continue;
    auto addrs = lister.Addresses(iface);
    if (!addrs) continue;
    Link link{iface.Index, {}};
    for (const net::InterfaceAddress& a : *addrs) {
      const bool v4 = net::ToIPv4(a.ip).has_value();
      // An address is IPv4 when ToIPv4 accepts it; every other address is kept for the IPv6
      // family.
      if (v4 == (family == Family::kIPv4)) link.addrs.push_back(a);
    }
    if (!link.addrs.empty()) out.push_back(std::move(link));
  }
  return out;
}

bool sameNetwork(const net::IP& a, const net::IP& b, const net::IP& mask) {
  if (a.size() != b.size() || a.size() != mask.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  }
  return true;
}

// Any family other than AF_INET is read as a 16-byte IPv6 address.
net::IP endpointIP(const Endpoint& e) {
  if (e.addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(e.addr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
    return net::IP(b, b + 4);
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(e.addr);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
  return net::IP(b, b + 16);
}

}  // namespace

// Returns the port in host byte order, or 0 for a family that is neither IPv4 nor IPv6.
std::uint16_t Endpoint::Port() const {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return 0;
}

// If eventfd fails, fd_ stays negative, and both Notify and WaitReadable then ignore this wakeup.
Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) close(fd_);
}

void Wakeup::Notify() const {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // Only readability matters; a full counter is readable too.
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

// The socket owns the descriptor given at construction, so destroying a half-built socket in
// OpenMdnsSockets closes it.
MdnsSocket::~MdnsSocket() { close(fd_); }

// Lists only interfaces whose group join succeeded.
std::vector<int> MdnsSocket::Interfaces() const {
  std::vector<int> out;
  for (const auto& [index, addrs] : links_) out.push_back(index);
  return out;
}

// For IPv4, the outgoing interface is a socket option set on every call, so each send reselects
// it. For IPv6, the scope id in the destination selects the interface instead.
base::Status MdnsSocket::SendGroup(std::span<const std::uint8_t> packet, int ifindex) {
  Endpoint to;
  if (family_ == Family::kIPv4) {
    ip_mreqn mreq{};
    mreq.imr_ifindex = ifindex;
    if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) {
      return base::Fail(sysError("set multicast interface"));
    }
    auto& in = reinterpret_cast<sockaddr_in&>(to.addr);
    in.sin_family = AF_INET;
    in.sin_port = htons(kMdnsPort);
    std::memcpy(&in.sin_addr, kGroupV4, 4);
    to.len = sizeof(sockaddr_in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(to.addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(kMdnsPort);
    in6.sin6_addr = kGroupV6;
    in6.sin6_scope_id = static_cast<std::uint32_t>(ifindex);
    to.len = sizeof(sockaddr_in6);
  }
  return SendTo(packet, to);
}

// Retries only on EINTR; any other error, including EAGAIN on this nonblocking socket, is returned
// as a failure.
base::Status MdnsSocket::SendTo(std::span<const std::uint8_t> packet, const Endpoint& to) {
  for (;;) {
    const ssize_t n = sendto(fd_, packet.data(), packet.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to.addr), to.len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return base::Fail(sysError("send"));
  }
}

// Returns nullopt once nothing is queued. Truncated datagrams and those from unserved interfaces
// are skipped by looping rather than returned. buffer_ is reused on every call, so the payload is
// copied out.
base::Result<std::optional<Datagram>> MdnsSocket::Receive() {
  for (;;) {
    Datagram d;
    iovec iov{buffer_.data(), buffer_.size()};
    // Holds the packet-info control message that OpenMdnsSockets enables for each family.
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &d.from.addr;
    msg.msg_namelen = sizeof d.from.addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return base::Fail(sysError("receive"));
    }
    // A datagram larger than any mDNS message is not worth reading in part.
    if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
    // The kernel overwrites msg_namelen with the actual length of the sender address.
    d.from.len = msg.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.ifindex = info.ipi_ifindex;
        // ipi_addr is the header destination, so toGroup is false for unicast sent to one of this
        // host's addresses.
        d.toGroup = std::memcmp(&info.ipi_addr, kGroupV4, 4) == 0;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.ifindex = static_cast<int>(info.ipi6_ifindex);
        d.toGroup = std::memcmp(&info.ipi6_addr, &kGroupV6, sizeof kGroupV6) == 0;
      }
    }
    // Only what came in on an interface we serve.
    if (!links_.contains(d.ifindex)) continue;
    // Copies only the n bytes actually received.
    d.data.assign(buffer_.begin(), buffer_.begin() + n);
    return d;
  }
}

// IPv6 link-local senders (fe80::/10, for example fe80::1, where 0x80 & 0xC0 == 0x80) pass on any
// interface. Other senders must fall inside the subnet of an address on the arrival interface.
// Addresses without a mask never match.
bool MdnsSocket::OnLink(const Datagram& d) const {
  const net::IP from = endpointIP(d.from);
  if (from.size() == 16 && from[0] == 0xFE && (from[1] & 0xC0) == 0x80) return true;
  const auto it = links_.find(d.ifindex);
  if (it == links_.end()) return false;
  for (const net::InterfaceAddress& a : it->second) {
    if (a.mask && sameNetwork(from, a.ip, *a.mask)) return true;
  }
  return false;
}

// Failures are collected into one message that is returned only if no socket could be opened at
// all. Any partial success discards it.
base::Result<std::vector<std::unique_ptr<MdnsSocket>>> OpenMdnsSockets(bool ipv4, bool ipv6) {
  std::vector<std::unique_ptr<MdnsSocket>> out;
  std::string failures;
  const auto failed = [&](std::string_view what) {
    if (!failures.empty()) failures += "; ";
    failures += sysError(what).Message();
  };
  for (const Family family : {Family::kIPv4, Family::kIPv6}) {
    const bool v4 = family == Family::kIPv4;
    if (!(v4 ? ipv4 : ipv6)) continue;
    std::vector<Link> links = mdnsLinks(family);
    if (links.empty()) continue;
    // Nonblocking mode is what lets Receive end with EAGAIN instead of waiting.
    const int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      failed(v4 ? "IPv4 socket" : "IPv6 socket");
      continue;
    }
    // Ownership passes to the socket at once, so every continue below closes the descriptor.
    std::unique_ptr<MdnsSocket> s(new MdnsSocket(family, fd));
    // Shared with the other mDNS stacks of the machine.
    setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // Sharing options must be set before bind to take effect.
    setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    sockaddr_storage bindAddr{};
    socklen_t bindLen = 0;
    if (v4) {
      auto& in = reinterpret_cast<sockaddr_in&>(bindAddr);
      in.sin_family = AF_INET;
      in.sin_port = htons(kMdnsPort);
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      bindLen = sizeof in;
      // Receive relies on this control message for the arrival interface and destination address.
      setInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
      setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
      setInt(fd, IPPROTO_IP, IP_TTL, 255);
      // Our own announcements reach the browser of this host too.
      setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
      // Only the groups this socket joined, not those of every other socket.
      setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(bindAddr);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(kMdnsPort);
      in6.sin6_addr = in6addr_any;
      bindLen = sizeof in6;
      // Keeps IPv4 traffic to the port on the IPv4 socket rather than mapped onto this one.
      setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
      setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
      setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
      setInt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255);
      setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
#ifdef IPV6_MULTICAST_ALL
      setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
#endif
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&bindAddr), bindLen) != 0) {
      failed(v4 ? "bind IPv4 port 5353" : "bind IPv6 port 5353");
      continue;
    }
    // Each join is independent; a failure drops only that interface and records a message.
    for (Link& link : links) {
      int rc;
      if (v4) {
        ip_mreqn mreq{};
        std::memcpy(&mreq.imr_multiaddr, kGroupV4, 4);
        mreq.imr_ifindex = link.index;
        rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
      } else {
        ipv6_mreq mreq{};
        mreq.ipv6mr_multiaddr = kGroupV6;
        mreq.ipv6mr_interface = static_cast<unsigned>(link.index);
        rc = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);
      }
      if (rc == 0) {
        s->links_.emplace(link.index, std::move(link.addrs));
      } else {
        failed(fmt::format("join the mDNS group on interface {}", link.index));
      }
    }
    // A socket that joined no interface is destroyed here, which closes its descriptor.
    if (!s->links_.empty()) out.push_back(std::move(s));
  }
  if (out.empty()) {
    return base::Fail(failures.empty() ? "no interface can carry multicast DNS" : failures);
  }
  return out;
}

// Socket descriptors come first, so poll indices match positions in sockets; the wakeup and the
// watched descriptor follow. POLLERR counts as readable, so the next Receive surfaces the error.
base::Result<Readiness> WaitReadable(const std::vector<std::unique_ptr<MdnsSocket>>& sockets,
                                     const Wakeup* wake, task::Clock::time_point deadline,
                                     int watchFd) {
  std::vector<pollfd> fds;
  for (const auto& s : sockets) fds.push_back({s->fd(), POLLIN, 0});
  const bool watchWake = wake != nullptr && wake->fd() >= 0;
  const std::size_t wakeAt = fds.size();
  if (watchWake) fds.push_back({wake->fd(), POLLIN, 0});
  const std::size_t watchAt = fds.size();
  if (watchFd >= 0) fds.push_back({watchFd, POLLIN, 0});
  for (;;) {
    const auto left = deadline - task::Clock::now();
    int timeout = 0;
    // A max deadline waits without limit; a deadline already passed leaves timeout at 0 for a
    // single nonblocking check.
    if (deadline == task::Clock::time_point::max()) {
      timeout = -1;
    } else if (left > std::chrono::nanoseconds::zero()) {
      // Rounded up, so the wait never ends just short of the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // With the 60 s cap, a deadline 150 s away is waited as 60, 60 and 30 s via the retry below.
      timeout = static_cast<int>(std::min<std::int64_t>(ms, 60'000));
    }
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("poll"));
    }
    Readiness r;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLERR)) != 0) r.readable.push_back(i);
    }
    // The eventfd is not drained here, so it stays readable until its owner reads it.
    r.woken = watchWake && (fds[wakeAt].revents & POLLIN) != 0;
    r.watched = watchFd >= 0 && (fds[watchAt].revents & (POLLIN | POLLERR)) != 0;
    // An empty poll before the deadline can only come from the cap, so it polls again. A zero
    // timeout always returns at once.
    if (n == 0 && timeout != 0 && task::Clock::now() < deadline) continue;
    return r;
  }
}

}  // namespace tessavox::discovery
