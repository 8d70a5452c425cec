#include "pkg/discovery/testing/question_watch.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/discovery/dns_message.h"

namespace tessavox::discovery::testbed {
namespace {

base::Error sysError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

base::Result<std::unique_ptr<QuestionWatch>> QuestionWatch::Open(std::string_view iface,
                                                                 std::string_view name,
                                                                 std::string_view from) {
  // if_nametoindex gives 0 for an interface that does not exist.
  const unsigned index = if_nametoindex(std::string(iface).c_str());
  if (index == 0) return base::Fail(sysError(fmt::format("interface {}", iface)));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(sysError("socket"));
  // The watch owns the descriptor from here, so each failing return below closes it through the
  // destructor.
  std::unique_ptr<QuestionWatch> watch(new QuestionWatch(fd, std::string(name), std::string(from)));
  const int one = 1, zero = 0;
  // The reuse options let the bind to 5353 succeed beside other sockets that also allow sharing
  // the port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Only what arrives for its own membership, not for every socket's.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5353);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(sysError("bind 5353"));
  }
  ip_mreqn mreq{};
  inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
  mreq.imr_ifindex = static_cast<int>(index);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    return base::Fail(sysError("join 224.0.0.251"));
  }
  return watch;
}

QuestionWatch::~QuestionWatch() { close(fd_); }

std::optional<task::Clock::time_point> QuestionWatch::Next(std::chrono::nanoseconds timeout) {
  // The deadline is fixed once, so datagrams that do not match never stretch the wait.
  const auto deadline = task::Clock::now() + timeout;
  const dns::Name wanted = dns::SplitName(name_);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    // Rounding up keeps the last fraction: 0.4 ms left becomes a 1 ms poll rather than 0, which
    // would end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - task::Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    // After a signal, poll again with the time that is left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // Taken when poll reports data, before reading and parsing.
    const auto at = task::Clock::now();
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    const ssize_t got =
        recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
    // A failed read, such as EAGAIN on the nonblocking socket, just goes back to poll.
    if (got <= 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
    // The sender is compared as dotted-decimal text against `from`.
    if (from_ != text) continue;
    auto m = dns::Parse(std::span(buf.data(), static_cast<std::size_t>(got)));
    // Messages that do not parse, and responses, are skipped.
    if (!m || m->IsResponse()) continue;
    if (std::any_of(m->questions.begin(), m->questions.end(), [&](const dns::Question& q) {
          return q.type == dns::kTypePTR && dns::SameName(q.name, wanted);
        })) {
      return at;
    }
  }
}

}  // namespace tessavox::discovery::testbed
