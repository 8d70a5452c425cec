#pragma once

// A scripted WebSocket server on 127.0.0.1 for tests of anything that talks
// to a server: it accepts connections, lets a test read the client's messages
// and write its own, answer or ignore pings, close with a close frame or drop
// the connection. Also an HTTP CONNECT proxy for the dial paths.
//
//   auto server = *testing::Server::Start();
//   auto client = NewClient({.ServerAddr = server->Addr(), ...});
//   task::Task script([&] { auto peer = server->Accept(5s); AnswerHello(*peer); ... });
//   client->Connect();
//
// Every call is blocking and safe from any task. A peer's calls fail once its
// server has been destroyed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/testing/patience.h"

namespace tessavox::protocol::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tessavox::testing::kPatience;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The server's side of one accepted WebSocket connection.
class Peer {
 public:
  struct Message {
    bool Binary = false;
    std::string Data{};
  };
  // How the client's side of the connection ended.
  struct Ending {
    bool CloseFrame = false;  // the client sent a close frame
    std::string Error{};      // else what ended the TCP stream
  };

  // The upgrade request as received.
  const std::string& Target() const;
  const Headers& RequestHeaders() const;
  // The first header of that name (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;

  // The next text or binary message from the client, in order; nullopt on
  // timeout or once the connection has ended and every message was taken.
  std::optional<Message> Read(std::chrono::nanoseconds timeout = kPatience);
  // Skips messages until a text message with this "type" arrives.
  std::optional<std::string> ReadType(std::string_view type,
                                      std::chrono::nanoseconds timeout = kPatience);

  base::Status WriteText(std::string_view text);
  // Part of a text message as fragments of `fragmentBytes` each, in one
  // write: `first` opens the message and `last` ends it. Until it ends, only
  // control frames may follow.
  base::Status WriteTextPart(std::string_view part, std::size_t fragmentBytes, bool first,
                             bool last);
  base::Status WriteBinary(std::span<const std::uint8_t> data);
  // A protocol frame: type byte, big-endian timestamp, data.
  base::Status WriteFrame(std::uint8_t type, std::int64_t timestamp,
                          std::span<const std::uint8_t> data = {});
  // A close frame with status 1000; the TCP connection ends once the client
  // answers it.
  base::Status Close();
  // Ends the TCP connection at once, without a close frame.
  void Kill();

  // A ping to the client. Its pong comes back only while the client is
  // reading, so a pong shows that the client's reader waits on the socket.
  base::Status Ping();
  std::optional<Clock::time_point> WaitPong(std::chrono::nanoseconds timeout = kPatience);

  // Pings are answered with pongs unless this is set to false.
  void SetAnswerPings(bool answer);
  // A close frame from the client is echoed (and the connection then ended)
  // unless this is set to false: then it is ignored and the connection stays.
  void SetAnswerClose(bool answer);
  // Close frames the client sent, answered or not.
  int ClosesReceived() const;
  // When the next ping from the client arrived.
  std::optional<Clock::time_point> WaitPing(std::chrono::nanoseconds timeout = kPatience);
  int PingsReceived() const;

  // Waits until the client's side has ended.
  std::optional<Ending> WaitEnded(std::chrono::nanoseconds timeout = kPatience);

  struct State;
  explicit Peer(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

struct ServerOptions {
  // Answer every upgrade request with this HTTP status instead (0: accept).
  int RejectStatus = 0;
  // Accept TCP connections but never answer the upgrade request.
  bool StallUpgrade = false;
  // Runs on a task of its own for each upgraded connection; the server's
  // destructor waits for it (a peer's waits end when the server goes).
  std::function<void(const std::shared_ptr<Peer>&)> OnConnection{};
};

class Server {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing.
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions options = {});
  // Drops every connection and joins the server's tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Addr() const;  // "127.0.0.1:port"
  std::uint16_t Port() const;
  // The next upgraded connection, in order; nullptr on timeout.
  std::shared_ptr<Peer> Accept(std::chrono::nanoseconds timeout = kPatience);
  // TCP connections accepted so far (upgraded or not).
  int Accepted() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A "server/hello" that the client's handshake accepts.
inline constexpr std::string_view kServerHello =
    R"({"type":"server/hello","payload":{"server_id":"test-server","name":"Test Server",)"
    R"("version":1,"active_roles":["player@v1"],"connection_reason":"discovery"}})";

// Reads the client's first message (its hello) and answers with `reply`;
// returns the hello's text.
std::optional<std::string> AnswerHello(Peer& peer, std::string_view reply = kServerHello,
                                       std::chrono::nanoseconds timeout = kPatience);

// An HTTP proxy that answers CONNECT requests and tunnels each one to a fixed
// address, whatever the request names.
class ConnectProxy {
 public:
  struct Options {
    std::string ForwardTo{};  // "127.0.0.1:port"
    // Answer with this status instead of tunnelling (0: tunnel).
    int RejectStatus = 0;
  };
  struct Request {
    std::string Method{};
    std::string Target{};
    Headers RequestHeaders{};
  };

  static base::Result<std::unique_ptr<ConnectProxy>> Start(Options options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string Addr() const;
  // The next request received, in order.
  std::optional<Request> WaitRequest(std::chrono::nanoseconds timeout = kPatience);

  class Impl;

 private:
  explicit ConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A listener on 127.0.0.1 that accepts TCP connections and never sends or
// reads a byte: a peer that never answers.
class SilentListener {
 public:
  static base::Result<std::unique_ptr<SilentListener>> Start();
  // Closes every connection and joins the listener's task.
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string Addr() const;  // "127.0.0.1:port"
  // True when one more connection was accepted within the timeout.
  bool WaitAccept(std::chrono::nanoseconds timeout = kPatience);

  class Impl;

 private:
  explicit SilentListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessavox::protocol::testing
