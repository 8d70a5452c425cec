#include <utility>  // before any Boost header (Boost 1.74 with C++23)

#include "pkg/protocol/testing/ws_test_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "pkg/task/chan.h"
#include "pkg/task/select.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::protocol::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Done = std::shared_ptr<task::Chan<base::Status>>;

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

Done newDone() { return std::make_shared<task::Chan<base::Status>>(1); }

// Waits for done, giving up when the server stops or patience runs out.
base::Status waitDone(const Done& done, const task::Signal& stop) {
  task::Select sel;
  std::optional<base::Status> st;
  const auto got = sel.Recv(*done, st);
  sel.On(stop);
  sel.Until(Clock::now() + kPatience);
  if (sel.Wait() != got || !st) return base::Fail("test server: gave up waiting");
  return *st;
}

// A server frame: never masked; the last (or only) fragment has `fin` set.
std::string encodeFrame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  frame += payload;
  return frame;
}

Headers headersOf(const http::fields& fields) {
  Headers out;
  for (const auto& field : fields) {
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Listens on 127.0.0.1 at a port of the system's choosing; returns the port.
base::Result<std::uint16_t> listenOnLoopback(tcp::acceptor& acceptor, std::string_view what) {
  error_code ec;
  const tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(fmt::format("{}: listen: {}", what, ec.message()));
  return acceptor.local_endpoint().port();
}

// An io context on a thread of its own, for the server and the proxy.
class IoThread {
 public:
  IoThread() : guard_(net::make_work_guard(ioc_)) {}
  void Start() {
    thread_ = task::Task("ws-test-io", [this] { ioc_.run(); });
  }
  // Runs f on the io thread and waits for it (at once when not started).
  template <class F>
  void Run(F f) {
    if (!thread_.Joinable()) return f();
    auto done = newDone();
    net::post(ioc_, [f = std::move(f), done] {
      f();
      done->TrySend(base::Status{});
    });
    done->Recv();
  }
  void Stop() {
    guard_.reset();
    ioc_.stop();
    thread_.Join();
  }
  net::io_context& Context() { return ioc_; }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  task::Task thread_;
};

}  // namespace

// ---- Peer ----

struct Peer::State : std::enable_shared_from_this<Peer::State> {
  State(net::io_context& context, task::Signal serverStop, tcp::socket s)
      : ioc(context), stop(std::move(serverStop)), socket(std::move(s)) {}

  struct QueuedWrite {
    std::string frame{};
    Done done{};  // null for pongs
    bool closeAfter = false;
  };

  net::io_context& ioc;
  const task::Signal stop;
  task::Chan<Message> messages{256};
  task::Chan<Clock::time_point> pings{1024};
  task::Chan<Clock::time_point> pongs{1024};
  std::atomic<int> pingCount{0};
  std::atomic<bool> answerPings{true};
  std::atomic<bool> answerClose{true};
  std::atomic<int> closeCount{0};
  task::Signal endedSignal;

  // Set before the peer is handed out, then only read.
  std::string requestTarget;
  Headers headers;

  // io thread only, except `ending`, written before ended_signal fires.
  std::optional<tcp::socket> socket;
  beast::flat_buffer httpBuffer;
  http::request<http::string_body> request;
  std::string inbuf;
  std::array<char, 16384> chunk{};
  bool assembling = false;
  bool assemblingBinary = false;
  std::string assembly;
  std::deque<Message> pending;
  bool paused = false;
  bool ended = false;
  Ending ending;
  std::deque<QueuedWrite> writes;
  bool writing = false;

  void closeSocket() {
    if (!socket) return;
    error_code ignored;
    socket->close(ignored);
  }

  void end(Ending e, bool thenCloseSocket = true) {
    if (ended) return;
    ended = true;
    ending = std::move(e);
    if (pending.empty()) messages.Close();
    if (thenCloseSocket) closeSocket();
    endedSignal.Fire();
  }

  void startRead() {
    if (paused || ended || !socket) return;
    socket->async_read_some(net::buffer(chunk),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->end({.Error = ec.message()});
                              self->inbuf.append(self->chunk.data(), n);
                              self->parseFrames();
                              self->startRead();
                            });
  }

  void deliver(Message m) {
    if (pending.empty() && messages.TrySend(m) == task::Chan<Message>::SendStatus::kSent) return;
    pending.push_back(std::move(m));
    paused = true;
  }

  void flushPending() {
    while (!pending.empty() &&
           messages.TrySend(pending.front()) == task::Chan<Message>::SendStatus::kSent) {
      pending.pop_front();
    }
    if (!pending.empty()) return;
    if (ended) {
      messages.Close();
    } else if (paused) {
      paused = false;
      startRead();
    }
  }

  // Client frames are masked; control frames come whole.
  void parseFrames() {
    for (;;) {
      if (ended || inbuf.size() < 2) return;
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(inbuf[i]); };
      const bool fin = (byte(0) & 0x80) != 0;
      const std::uint8_t opcode = byte(0) & 0x0F;
      const bool masked = (byte(1) & 0x80) != 0;
      std::uint64_t length = byte(1) & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        if (inbuf.size() < 4) return;
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
        header = 4;
      } else if (length == 127) {
        if (inbuf.size() < 10) return;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        header = 10;
      }
      const std::size_t maskAt = header;
      if (masked) header += 4;
      if (inbuf.size() < header || inbuf.size() - header < length) return;
      std::string payload = inbuf.substr(header, static_cast<std::size_t>(length));
      if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= inbuf[maskAt + i % 4];
      }
      inbuf.erase(0, header + static_cast<std::size_t>(length));
      handleFrame(fin, opcode, std::move(payload));
    }
  }

  void handleFrame(bool fin, std::uint8_t opcode, std::string payload) {
    switch (opcode) {
      case kText:
      case kBinary:
        assembling = true;
        assemblingBinary = opcode == kBinary;
        assembly = std::move(payload);
        break;
      case kContinuation:
        if (!assembling) return end({.Error = "continuation without a message"});
        assembly += payload;
        break;
      case kPing:
        ++pingCount;
        pings.TrySend(Clock::now());
        if (answerPings) enqueueWrite({.frame = encodeFrame(kPong, payload)});
        return;
      case kPong:
        pongs.TrySend(Clock::now());
        return;
      case kClose:
        ++closeCount;
        if (!answerClose) return;
        // Echo the close frame, then end the TCP connection.
        enqueueWrite({.frame = encodeFrame(kClose, payload.substr(0, 2)), .closeAfter = true});
        return end({.CloseFrame = true}, false);
      default:
        return end({.Error = fmt::format("unknown opcode {}", opcode)});
    }
    if (fin) {
      assembling = false;
      deliver({.Binary = assemblingBinary, .Data = std::move(assembly)});
    }
  }

  void enqueueWrite(QueuedWrite w) {
    writes.push_back(std::move(w));
    if (!writing) startWrite();
  }

  void startWrite() {
    if (writes.empty()) {
      writing = false;
      return;
    }
    writing = true;
    if (!socket || !socket->is_open()) {
      finishWrite(base::Fail("test server: connection is closed"));
      return;
    }
    net::async_write(*socket, net::buffer(writes.front().frame),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->finishWrite(ec ? base::Fail(ec.message()) : base::Status{});
                     });
  }

  void finishWrite(base::Status st) {
    QueuedWrite w = std::move(writes.front());
    writes.pop_front();
    if (w.done) w.done->TrySend(std::move(st));
    if (w.closeAfter) closeSocket();
    startWrite();
  }

  base::Status write(std::uint8_t opcode, std::string_view payload, bool closeAfter = false) {
    return writeFrames(encodeFrame(opcode, payload), closeAfter);
  }

  base::Status writeFrames(std::string frames, bool closeAfter = false) {
    if (stop.Fired()) return base::Fail("test server: stopped");
    auto done = newDone();
    net::post(
        ioc, [self = shared_from_this(), frame = std::move(frames), done, closeAfter]() mutable {
          self->enqueueWrite({.frame = std::move(frame), .done = done, .closeAfter = closeAfter});
        });
    return waitDone(done, stop);
  }
};

Peer::Peer(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& Peer::Target() const { return state_->requestTarget; }
const Headers& Peer::RequestHeaders() const { return state_->headers; }

std::optional<std::string> Peer::Header(std::string_view name) const {
  for (const auto& [key, value] : state_->headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<Peer::Message> Peer::Read(std::chrono::nanoseconds timeout) {
  if (state_->stop.Fired()) return std::nullopt;
  task::Select sel;
  std::optional<Message> m;
  const auto got = sel.Recv(state_->messages, m);
  sel.On(state_->stop);
  sel.Until(Clock::now() + timeout);
  if (sel.Wait() != got || !m) return std::nullopt;
  net::post(state_->ioc, [self = state_] { self->flushPending(); });
  return m;
}

std::optional<std::string> Peer::ReadType(std::string_view type, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto m = Read(deadline - Clock::now());
    if (!m) return std::nullopt;
    if (m->Binary) continue;
    const auto value = nlohmann::json::parse(m->Data, nullptr, false);
    if (!value.is_object()) continue;
    const auto it = value.find("type");
    if (it != value.end() && it->is_string() && it->get<std::string>() == type) {
      return std::move(m->Data);
    }
  }
}

base::Status Peer::WriteText(std::string_view text) { return state_->write(kText, text); }

base::Status Peer::WriteTextPart(std::string_view part, std::size_t fragmentBytes, bool first,
                                 bool last) {
  fragmentBytes = std::max<std::size_t>(fragmentBytes, 1);
  std::string frames;
  frames.reserve(part.size() / fragmentBytes * 3 + part.size() + 16);
  std::size_t at = 0;
  do {
    const auto piece = part.substr(at, fragmentBytes);
    at += piece.size();
    frames += encodeFrame(first ? kText : kContinuation, piece, last && at >= part.size());
    first = false;
  } while (at < part.size());
  return state_->writeFrames(std::move(frames));
}

base::Status Peer::WriteBinary(std::span<const std::uint8_t> data) {
  return state_->write(kBinary,
                       std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

base::Status Peer::WriteFrame(std::uint8_t type, std::int64_t timestamp,
                              std::span<const std::uint8_t> data) {
  std::string message(1, static_cast<char>(type));
  const auto ts = static_cast<std::uint64_t>(timestamp);
  for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>((ts >> shift) & 0xFF);
  message.append(reinterpret_cast<const char*>(data.data()), data.size());
  return state_->write(kBinary, message);
}

base::Status Peer::Close() { return state_->write(kClose, std::string_view("\x03\xE8", 2)); }

void Peer::Kill() {
  if (state_->stop.Fired()) return;
  auto done = newDone();
  net::post(state_->ioc, [self = state_, done] {
    self->closeSocket();
    done->TrySend(base::Status{});
  });
  (void)waitDone(done, state_->stop);
}

base::Status Peer::Ping() { return state_->write(kPing, {}); }

std::optional<Clock::time_point> Peer::WaitPong(std::chrono::nanoseconds timeout) {
  return state_->pongs.RecvFor(timeout);
}

void Peer::SetAnswerPings(bool answer) { state_->answerPings = answer; }

std::optional<Clock::time_point> Peer::WaitPing(std::chrono::nanoseconds timeout) {
  return state_->pings.RecvFor(timeout);
}

int Peer::PingsReceived() const { return state_->pingCount; }

void Peer::SetAnswerClose(bool answer) { state_->answerClose = answer; }

int Peer::ClosesReceived() const { return state_->closeCount; }

std::optional<Peer::Ending> Peer::WaitEnded(std::chrono::nanoseconds timeout) {
  if (!state_->endedSignal.WaitFor(timeout)) return std::nullopt;
  return state_->ending;
}

std::optional<std::string> AnswerHello(Peer& peer, std::string_view reply,
                                       std::chrono::nanoseconds timeout) {
  auto hello = peer.Read(timeout);
  if (!hello || hello->Binary) return std::nullopt;
  if (!peer.WriteText(reply)) return std::nullopt;
  return std::move(hello->Data);
}

// ---- Server ----

class Server::Impl {
 public:
  explicit Impl(ServerOptions o) : options(std::move(o)), acceptor(io.Context()) {}

  base::Status listen() {
    auto listened = listenOnLoopback(acceptor, "test server");
    if (!listened) return std::unexpected(listened.error());
    boundPort = *listened;
    startAccept();
    io.Start();
    return {};
  }

  void shutdown() {
    stop.Fire();
    io.Run([this] {
      error_code ignored;
      acceptor.close(ignored);
      for (auto& s : stalled) s.close(ignored);
      // The handshake streams refer to the sockets: they go first.
      handshakes.clear();
      for (auto& state : states) {
        state->closeSocket();
        state->socket.reset();
      }
    });
    hooks.Wait();
    io.Stop();
  }

  void startAccept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      ++acceptedCount;
      if (options.StallUpgrade) {
        stalled.push_back(std::move(s));
      } else {
        auto state = std::make_shared<Peer::State>(io.Context(), stop, std::move(s));
        states.push_back(state);
        readUpgrade(state);
      }
      startAccept();
    });
  }

  void readUpgrade(const std::shared_ptr<Peer::State>& state) {
    http::async_read(*state->socket, state->httpBuffer, state->request,
                     [this, state](error_code ec, std::size_t) {
                       if (ec || !state->socket) return state->closeSocket();
                       state->requestTarget = std::string(state->request.target());
                       state->headers = headersOf(state->request);
                       if (options.RejectStatus != 0) return reject(state);
                       upgrade(state);
                     });
  }

  void reject(const std::shared_ptr<Peer::State>& state) {
    auto response = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} Rejected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                    options.RejectStatus));
    net::async_write(*state->socket, net::buffer(*response),
                     [state, response](error_code, std::size_t) { state->closeSocket(); });
  }

  void upgrade(const std::shared_ptr<Peer::State>& state) {
    // The library answers the upgrade; the frames after it are ours, so
    // that pings can go unanswered.
    auto& ws =
        handshakes.emplace_back(std::make_unique<websocket::stream<tcp::socket&>>(*state->socket));
    ws->async_accept(state->request, [this, state](error_code ec) {
      if (ec || !state->socket) return state->closeSocket();
      const auto leftover = state->httpBuffer.cdata();
      state->inbuf.assign(static_cast<const char*>(leftover.data()), leftover.size());
      auto peer = std::make_shared<Peer>(state);
      peers.TrySend(std::shared_ptr<Peer>(peer));
      if (options.OnConnection) {
        hooks.Go("ws-test-peer", [hook = options.OnConnection, peer] { hook(peer); });
      }
      state->parseFrames();
      state->startRead();
    });
  }

  ServerOptions options;
  IoThread io;
  tcp::acceptor acceptor;
  std::uint16_t boundPort = 0;
  task::Signal stop;
  task::Group hooks;
  task::Chan<std::shared_ptr<Peer>> peers{256};
  std::atomic<int> acceptedCount{0};
  // io thread only
  std::vector<std::shared_ptr<Peer::State>> states;
  std::vector<tcp::socket> stalled;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket&>>> handshakes;
};

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto st = impl->listen(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { impl_->shutdown(); }

std::string Server::Addr() const { return fmt::format("127.0.0.1:{}", impl_->boundPort); }
std::uint16_t Server::Port() const { return impl_->boundPort; }
int Server::Accepted() const { return impl_->acceptedCount; }

std::shared_ptr<Peer> Server::Accept(std::chrono::nanoseconds timeout) {
  auto peer = impl_->peers.RecvFor(timeout);
  return peer ? *peer : nullptr;
}

// ---- ConnectProxy ----

class ConnectProxy::Impl {
 public:
  explicit Impl(Options o) : options(std::move(o)), acceptor(io.Context()) {}

  struct Tunnel {
    explicit Tunnel(tcp::socket s) : client(std::move(s)), upstream(client.get_executor()) {}
    tcp::socket client;
    tcp::socket upstream;
    beast::flat_buffer buffer;
    http::request<http::empty_body> httpRequest;
    std::string reply;
    std::array<char, 16384> up{};
    std::array<char, 16384> down{};

    void close() {
      error_code ignored;
      client.close(ignored);
      upstream.close(ignored);
    }
  };

  base::Status listen() {
    const auto colon = options.ForwardTo.rfind(':');
    error_code ec;
    const auto address = net::ip::make_address(options.ForwardTo.substr(0, colon), ec);
    if (ec || colon == std::string::npos) {
      return base::Fail(fmt::format("test proxy: bad address {}", options.ForwardTo));
    }
    forward = tcp::endpoint(
        address, static_cast<std::uint16_t>(std::stoi(options.ForwardTo.substr(colon + 1))));
    auto listened = listenOnLoopback(acceptor, "test proxy");
    if (!listened) return std::unexpected(listened.error());
    port = *listened;
    startAccept();
    io.Start();
    return {};
  }

  void shutdown() {
    io.Run([this] {
      error_code ignored;
      acceptor.close(ignored);
      for (auto& t : tunnels) t->close();
    });
    io.Stop();
  }

  void startAccept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      auto t = std::make_shared<Tunnel>(std::move(s));
      tunnels.push_back(t);
      http::async_read(t->client, t->buffer, t->httpRequest, [this, t](error_code ec, std::size_t) {
        if (ec) return t->close();
        requests.TrySend(Request{.Method = std::string(t->httpRequest.method_string()),
                                 .Target = std::string(t->httpRequest.target()),
                                 .RequestHeaders = headersOf(t->httpRequest)});
        if (options.RejectStatus != 0) {
          t->reply = fmt::format("HTTP/1.1 {} Rejected\r\nContent-Length: 0\r\n\r\n",
                                 options.RejectStatus);
          net::async_write(t->client, net::buffer(t->reply),
                           [t](error_code, std::size_t) { t->close(); });
          return;
        }
        t->upstream.async_connect(forward, [t](error_code ec) {
          if (ec) return t->close();
          t->reply = "HTTP/1.1 200 Connection established\r\n\r\n";
          const auto leftover = t->buffer.cdata();
          t->reply.append(static_cast<const char*>(leftover.data()), leftover.size());
          net::async_write(t->client, net::buffer(t->reply), [t](error_code ec, std::size_t) {
            if (ec) return t->close();
            pump(t, t->client, t->upstream, t->up);
            pump(t, t->upstream, t->client, t->down);
          });
        });
      });
      startAccept();
    });
  }

  static void pump(const std::shared_ptr<Tunnel>& t, tcp::socket& from, tcp::socket& to,
                   std::array<char, 16384>& buffer) {
    from.async_read_some(net::buffer(buffer),
                         [t, &from, &to, &buffer](error_code ec, std::size_t n) {
                           if (ec) return t->close();
                           net::async_write(to, net::buffer(buffer.data(), n),
                                            [t, &from, &to, &buffer](error_code ec, std::size_t) {
                                              if (ec) return t->close();
                                              pump(t, from, to, buffer);
                                            });
                         });
  }

  Options options;
  IoThread io;
  tcp::acceptor acceptor;
  tcp::endpoint forward;
  std::uint16_t port = 0;
  task::Chan<Request> requests{64};
  std::vector<std::shared_ptr<Tunnel>> tunnels;  // io thread only
};

base::Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto st = impl->listen(); !st) return std::unexpected(st.error());
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(impl)));
}

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConnectProxy::~ConnectProxy() { impl_->shutdown(); }

std::string ConnectProxy::Addr() const { return fmt::format("127.0.0.1:{}", impl_->port); }

std::optional<ConnectProxy::Request> ConnectProxy::WaitRequest(std::chrono::nanoseconds timeout) {
  return impl_->requests.RecvFor(timeout);
}

// ---- SilentListener ----

class SilentListener::Impl {
 public:
  Impl() : acceptor(io.Context()) {}

  base::Status listen() {
    auto listened = listenOnLoopback(acceptor, "silent listener");
    if (!listened) return std::unexpected(listened.error());
    port = *listened;
    startAccept();
    io.Start();
    return {};
  }

  void shutdown() {
    io.Run([this] {
      error_code ignored;
      acceptor.close(ignored);
      for (auto& s : sockets) s.close(ignored);
    });
    io.Stop();
  }

  void startAccept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      sockets.push_back(std::move(s));
      accepted.TrySend(1);
      startAccept();
    });
  }

  IoThread io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  task::Chan<int> accepted{1024};
  std::vector<tcp::socket> sockets;  // io thread only
};

base::Result<std::unique_ptr<SilentListener>> SilentListener::Start() {
  auto impl = std::make_unique<Impl>();
  if (auto st = impl->listen(); !st) return std::unexpected(st.error());
  return std::unique_ptr<SilentListener>(new SilentListener(std::move(impl)));
}

SilentListener::SilentListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SilentListener::~SilentListener() { impl_->shutdown(); }

std::string SilentListener::Addr() const { return fmt::format("127.0.0.1:{}", impl_->port); }

bool SilentListener::WaitAccept(std::chrono::nanoseconds timeout) {
  return impl_->accepted.RecvFor(timeout).has_value();
}

}  // namespace tessavox::protocol::testing
