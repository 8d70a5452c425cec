/*
 * Opens a nonblocking route netlink socket joined to the link and IPv4 and IPv6 address groups,
 * whose fd the owner polls; Drain empties it and reports whether a link or address message, or an
 * overflow that lost some, came in.
 */
#include "pkg/discovery/interface_watch.h"

#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tessavox::discovery {

base::Result<std::unique_ptr<InterfaceWatch>> InterfaceWatch::Open() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(fmt::format("watch interfaces: {}", std::strerror(errno)));
  // Owned before bind, so a failed bind closes the socket through the destructor.
  std::unique_ptr<InterfaceWatch> watch(new InterfaceWatch(fd));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return base::Fail(fmt::format("watch interfaces: {}", std::strerror(errno)));
  }
  return watch;
}

InterfaceWatch::~InterfaceWatch() { close(fd_); }

bool InterfaceWatch::Drain() {
  bool changed = false;
  std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped news it could not queue.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      // EAGAIN once the queue is empty, or any other error, ends the drain.
      return changed;
    }
    const auto size = static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= size) {
      nlmsghdr h;
      std::memcpy(&h, buf.data() + at, sizeof h);
      // A length shorter than the header or longer than the rest of the datagram ends this
      // datagram.
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - at) break;
      switch (h.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
          changed = true;
          break;
        default:
          break;
      }
      // Messages start on 4-byte boundaries, so the step is the length rounded up.
      at += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

}  // namespace tessavox::discovery
