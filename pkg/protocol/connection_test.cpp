// The WebSocket connection against real peers on loopback: descriptors that
// a child process must not inherit, cancellation of a dial and a read that
// get no answer, and a server that breaks the protocol and then ignores the
// close frame; a close that lets our last messages through.

#include "pkg/protocol/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/testing/scoped_env.h"
#include "pkg/protocol/testing/ws_test_server.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::protocol {
namespace {

using namespace std::chrono_literals;
namespace wst = protocol::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kPrompt = 1s;

// Our descriptors of TCP connections whose far end is 127.0.0.1:port.
std::vector<int> socketsTo(std::uint16_t port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) out.push_back(fd);
  }
  return out;
}

base::Result<std::unique_ptr<Connection>> dial(const std::string& addr,
                                               const task::Signal& cancel = {}) {
  return Connection::Dial({.Host = addr, .Path = "/tessavox", .HandshakeTimeout = 45s}, cancel);
}

std::uint16_t portOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

TEST(ConnectionTest, SocketsAreClosedOnExec) {
  auto server = *wst::Server::Start();
  auto proxy = *wst::ConnectProxy::Start({.ForwardTo = server->Addr()});
  struct Case {
    const char* name;
    std::string httpProxy;  // empty: dial direct
    std::string addr;
    std::uint16_t farEnd;
  };
  const Case cases[] = {
      {"direct", "", server->Addr(), server->Port()},
      {"through a proxy", proxy->Addr(), fmt::format("tessavox-server.test:{}", server->Port()),
       portOf(proxy->Addr())},
  };
  for (const Case& c : cases) {
    tessavox::testing::ScopedEnv env;
    env.Set("HTTP_PROXY", c.httpProxy)
        .Set("http_proxy", "")
        .Set("NO_PROXY", "")
        .Set("no_proxy", "");
    auto conn = dial(c.addr);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Message();
    const std::vector<int> fds = socketsTo(c.farEnd);
    ASSERT_EQ(fds.size(), 1u) << c.name;
    const int flags = ::fcntl(fds[0], F_GETFD);
    ASSERT_GE(flags, 0) << c.name;
    EXPECT_TRUE(flags & FD_CLOEXEC) << c.name;
  }
}

TEST(ConnectionTest, CancelEndsADialThatGetsNoAnswer) {
  auto listener = *wst::SilentListener::Start();
  {
    // Fired before the dial: nothing is waited for.
    task::Signal fired;
    fired.Fire();
    const auto conn = dial(listener->Addr(), fired);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "cancelled");
  }
  task::Signal cancel;
  std::optional<base::Result<std::unique_ptr<Connection>>> result;
  Clock::time_point ended;
  task::Task dialer("dialer", [&] {
    result = dial(listener->Addr(), cancel);
    ended = Clock::now();
  });
  // The TCP connection is up; the opening handshake gets no answer.
  ASSERT_TRUE(listener->WaitAccept());
  const auto fired = Clock::now();
  cancel.Fire();
  dialer.Join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Message(), "cancelled");
  EXPECT_LT(ended - fired, kPrompt);
}

TEST(ConnectionTest, CancelEndsAReadThatGetsNoAnswer) {
  auto server = *wst::Server::Start();
  auto conn = dial(server->Addr());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto peer = server->Accept();
  ASSERT_TRUE(peer);

  task::Signal cancel;
  std::optional<base::Result<Connection::Message>> result;
  Clock::time_point ended;
  task::Task reader("reader", [&] {
    result = (*conn)->Read(cancel);
    ended = Clock::now();
  });
  // A pong comes back only while the read waits on the socket.
  ASSERT_TRUE(peer->Ping());
  ASSERT_TRUE(peer->WaitPong());
  const auto fired = Clock::now();
  cancel.Fire();
  reader.Join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Message(), "cancelled");
  EXPECT_LT(ended - fired, kPrompt);
  // Cancelled for good: the socket is closed.
  EXPECT_TRUE(peer->WaitEnded());
  EXPECT_FALSE((*conn)->Read());
}

TEST(ConnectionTest, AProtocolViolationFailsTheReadWithinASecond) {
  auto server = *wst::Server::Start();
  auto conn = dial(server->Addr());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto peer = server->Accept();
  ASSERT_TRUE(peer);
  peer->SetAnswerClose(false);

  ASSERT_TRUE(peer->WriteText("ok"));
  auto first = (*conn)->Read();
  ASSERT_TRUE(first);
  const auto sent = Clock::now();
  ASSERT_TRUE(peer->WriteText("\xc3\x28 is not UTF-8"));
  const auto message = (*conn)->Read();
  const auto failed = Clock::now();
  ASSERT_FALSE(message);
  // The close handshake is given a second; the server never answers it.
  EXPECT_LT(failed - sent, 2s);
  EXPECT_EQ(peer->ClosesReceived(), 1);
  EXPECT_TRUE(peer->WaitEnded());
}

// The server's data lies unread in our socket when we close: the last
// message still arrives, and the server sees the stream end, not a reset
// (which would drop what our side had still to send).
TEST(ConnectionTest, CloseWithUnreadDataEndsTheStreamCleanly) {
  auto server = *wst::Server::Start();
  auto conn = dial(server->Addr());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto peer = server->Accept();
  ASSERT_TRUE(peer);

  const std::vector<std::uint8_t> unread(16384, 0x42);
  ASSERT_TRUE(peer->WriteBinary(unread));
  // Sent after the server's data was: on loopback that data is with us now.
  ASSERT_TRUE((*conn)->WriteText("first", 5s));
  ASSERT_TRUE(peer->Read());
  ASSERT_TRUE((*conn)->WriteText("goodbye", 5s));
  (*conn)->Close();
  const auto last = peer->Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Data, "goodbye");
  const auto ending = peer->WaitEnded();
  ASSERT_TRUE(ending);
  EXPECT_FALSE(ending->CloseFrame);
  EXPECT_EQ(ending->Error, "End of file");
  // Closed: nothing more goes out.
  EXPECT_FALSE((*conn)->WriteText("late", 5s));
}

// A server that never ends its side (it has stopped reading) holds the
// close at most about a second, and still gets every message.
TEST(ConnectionTest, CloseIsBoundedWhenTheServerKeepsItsSideOpen) {
  auto server = *wst::Server::Start();
  auto conn = dial(server->Addr());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto peer = server->Accept();
  ASSERT_TRUE(peer);

  // More than the server takes in before it stops reading for want of a
  // consumer.
  constexpr int kMessages = 400;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE((*conn)->WriteText(fmt::format("message {}", i), 5s));
  }
  const auto closing = Clock::now();
  (*conn)->Close();
  conn->reset();
  EXPECT_LT(Clock::now() - closing, 1s + kPrompt);
  for (int i = 0; i < kMessages; ++i) {
    const auto m = peer->Read();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Data, fmt::format("message {}", i));
  }
  const auto ending = peer->WaitEnded();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->Error, "End of file");
}

}  // namespace
}  // namespace tessavox::protocol
