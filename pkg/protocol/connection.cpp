#include <utility>  // before any Boost header (Boost 1.74 with C++23)

#include "pkg/protocol/connection.h"

#include <fcntl.h>

#include <array>
#include <deque>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/base/log.h"
#include "pkg/protocol/proxy.h"
#include "pkg/task/chan.h"
#include "pkg/task/select.h"
#include "pkg/task/task.h"

namespace tessavox::protocol {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// Everything runs on the one io_context: its own executor type spares each
// operation the type-erased executor's copies and indirect calls.
using Executor = net::io_context::executor_type;
using StreamSocket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;
using Done = std::shared_ptr<task::Chan<base::Status>>;

constexpr std::string_view kTimeout = "i/o timeout";
constexpr std::string_view kClosed = "use of closed network connection";
constexpr std::string_view kCancelled = "cancelled";
// The close handshake that follows a protocol violation; without a limit a
// server that never answers the close frame keeps the read waiting.
constexpr auto kCloseWait = std::chrono::seconds(1);
// How long Close reads what the server still sends, waiting for it to end
// its side.
constexpr auto kDrainWait = std::chrono::seconds(1);

Done newDone() { return std::make_shared<task::Chan<base::Status>>(1); }

base::Status wait(const Done& done) { return *done->Recv(); }

// Waits for done or cancel; nullopt when cancel fired first.
std::optional<base::Status> waitOr(const Done& done, const task::Signal& cancel) {
  task::Select sel;
  std::optional<base::Status> st;
  const task::Select::Case got = sel.Recv(*done, st);
  sel.On(cancel);
  if (sel.Wait() != got || !st) return std::nullopt;
  return st;
}

// The TCP socket under the WebSocket stream. Beast finds async_teardown for
// it by argument-dependent lookup: after a protocol violation the client sends
// a close frame and waits for the server to end the connection, and without
// a limit a server that never does keeps the read waiting.
class Socket : public StreamSocket {
 public:
  explicit Socket(net::io_context& ioc) : StreamSocket(ioc), closeTimer_(ioc) {}
  Timer& CloseTimer() { return closeTimer_; }
  bool CloseTimedOut = false;

 private:
  Timer closeTimer_;
};

template <class Handler>
void async_teardown(beast::role_type role, Socket& socket, Handler&& handler) {
  socket.CloseTimer().expires_after(kCloseWait);
  socket.CloseTimer().async_wait([&socket](error_code ec) {
    if (ec) return;
    socket.CloseTimedOut = true;
    error_code ignored;
    socket.close(ignored);
  });
  websocket::async_teardown(
      role, static_cast<StreamSocket&>(socket),
      [&socket, handler = std::forward<Handler>(handler)](error_code ec) mutable {
        error_code ignored;
        socket.CloseTimer().cancel(ignored);
        // What failed the read is its own error, not the closed socket.
        if (socket.CloseTimedOut) ec = {};
        handler(ec);
      });
}

// A child process (aplay) must not inherit the connection.
void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Sends an outcome when it goes out of scope, also when a handler throws.
class Reply {
 public:
  explicit Reply(Done done) : done_(std::move(done)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { done_->TrySend(std::move(st_)); }
  void Set(base::Status st) { st_ = std::move(st); }

 private:
  Done done_;
  base::Status st_ = base::Fail(std::string(kClosed));
};

std::string bracketed(const HostPort& hp) {
  return hp.Host.find(':') == std::string::npos ? fmt::format("{}:{}", hp.Host, hp.Port)
                                                : fmt::format("[{}]:{}", hp.Host, hp.Port);
}

}  // namespace

class Connection::Impl {
 public:
  Impl()
      : guard_(net::make_work_guard(ioc_)),
        ws_(ioc_),
        dialTimer_(ioc_),
        readTimer_(ioc_),
        writeTimer_(ioc_),
        pingTimer_(ioc_),
        drainTimer_(ioc_) {
    io_ = task::Task("tv-ws-io", [this] { runIo(); });
  }

  ~Impl() {
    // A close in progress ends by itself, within kDrainWait.
    run([this] {
      if (!draining_) closeSocket();
    });
    socketClosed_.Wait();
    guard_.reset();
    io_.Join();
    // Its answer, if still to come, is dropped with the io context.
    lookup_.Join();
  }

  base::Status dialBlocking(const DialOptions& options, HostPort target, std::optional<Proxy> proxy,
                            const task::Signal& cancel) {
    options_ = options;
    target_ = std::move(target);
    proxy_ = std::move(proxy);
    dialDone_ = newDone();
    net::post(ioc_, [this] { startDial(); });
    if (auto st = waitOr(dialDone_, cancel)) return *st;
    run([this] {
      if (!dialFinished_) finishDial(base::Fail(std::string(kCancelled)));
      closeSocket();
    });
    return base::Fail(std::string(kCancelled));
  }

  base::Result<Message> readBlocking(const task::Signal* cancel) {
    auto done = newDone();
    net::post(ioc_, [this, done] {
      if (closed_) {
        done->TrySend(readFailure({}));
        return;
      }
      rbuf_.clear();
      readDone_ = done;
      ws_.async_read(rbuf_, [this, done](error_code ec, std::size_t) {
        readDone_.reset();
        lastText_ = ws_.got_text();
        done->TrySend(ec ? readFailure(ec) : base::Status{});
      });
    });
    base::Status st;
    if (cancel == nullptr) {
      st = wait(done);
    } else if (auto got = waitOr(done, *cancel)) {
      st = std::move(*got);
    } else {
      run([this] { closeGracefully(); });
      (void)wait(done);  // the read ends on the closed socket
      st = base::Fail(std::string(kCancelled));
    }
    if (!st) return std::unexpected(st.error());
    const auto bytes = rbuf_.cdata();
    return Message{.kind = lastText_ ? Kind::kText : Kind::kBinary,
                   .data = {static_cast<const std::uint8_t*>(bytes.data()), bytes.size()}};
  }

  base::Status write(std::string_view text, std::chrono::nanoseconds deadline, bool binary) {
    auto done = newDone();
    net::post(ioc_,
              [this, op = PendingWrite{
                         .text = text, .deadline = deadline, .done = done, .binary = binary}] {
                writes_.push_back(op);
                if (!writing_) startWrite();
              });
    return wait(done);
  }

  void postStartReading(MessageHandler onMessage, ReadErrorHandler onError) {
    net::post(ioc_,
              [this, onMessage = std::move(onMessage), onError = std::move(onError)]() mutable {
                onMessage_ = std::move(onMessage);
                onError_ = std::move(onError);
                startNextRead();
              });
  }

  void postReadNext() {
    net::post(ioc_, [this] { startNextRead(); });
  }

  void postSetReadLimit(std::size_t bytes) {
    net::post(ioc_, [this, bytes] { ws_.read_message_max(bytes); });
  }

  void postSetReadDeadline(std::chrono::nanoseconds fromNow) {
    net::post(ioc_, [this, fromNow] { armReadDeadline(fromNow); });
  }

  void postClearReadDeadline() {
    // An expiry in the far future also disarms a wake-up already queued.
    net::post(ioc_, [this] { readTimer_.expires_at(Timer::time_point::max()); });
  }

  void postRenewReadDeadlineOnPong(std::chrono::nanoseconds wait) {
    net::post(ioc_, [this, wait] {
      ws_.control_callback([this, wait](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) armReadDeadline(wait);
      });
    });
  }

  void postStartPinging(std::chrono::nanoseconds period, std::chrono::nanoseconds deadline) {
    net::post(ioc_, [this, period, deadline] {
      if (closed_ || readingEnded_ || period <= std::chrono::nanoseconds::zero()) return;
      pingPeriod_ = period;
      pingDeadline_ = deadline;
      pingTimer_.expires_after(period);
      awaitPingTick();
    });
  }

  void closeBlocking() {
    run([this] { closeGracefully(); });
  }

 private:
  struct PendingWrite {
    std::string_view text{};
    bool ping = false;
    std::chrono::nanoseconds deadline{};
    // Where the outcome goes; none for a keep-alive ping, whose outcome is
    // the pinger's.
    Done done{};
    bool binary = false;
  };

  // Runs f on the io thread and waits for it; at once when called there.
  template <class F>
  void run(F f) {
    if (ioc_.get_executor().running_in_this_thread()) return f();
    auto done = newDone();
    net::post(ioc_, [f = std::move(f), done] {
      Reply reply(done);
      f();
      reply.Set({});
    });
    (void)wait(done);
  }

  // A handler that throws (allocation, Boost) ends the connection instead of
  // the process: every waiter learns that it is closed, and the io thread
  // goes on so that the socket's remaining handlers run out.
  void runIo() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        failEverything(e.what());
      } catch (...) {
        failEverything("unknown exception");
      }
    }
  }

  void failEverything(std::string_view what) noexcept {
    try {
      base::Logf("Connection: {}", what);
    } catch (...) {
    }
    closeSocket();
    const base::Status closed = base::Fail(std::string(kClosed));
    if (readDone_) readDone_->TrySend(base::Status(closed));
    readDone_.reset();
    if (loopReading_) endReading(closed.error());
    for (const PendingWrite& w : writes_) report(w, closed);
    writes_.clear();
    writing_ = false;
    if (dialDone_ && !dialFinished_) {
      dialFinished_ = true;
      dialDone_->TrySend(base::Status(closed));
    }
  }

  static bool expired(const Timer& timer) { return timer.expiry() <= Timer::clock_type::now(); }

  // No operation starts from here on; false when that was so already.
  bool stopOperations() noexcept {
    if (closed_) return false;
    closed_ = true;
    error_code ignored;
    dialTimer_.cancel(ignored);
    readTimer_.cancel(ignored);
    writeTimer_.cancel(ignored);
    pingTimer_.cancel(ignored);
    beast::get_lowest_layer(ws_).CloseTimer().cancel(ignored);
    return true;
  }

  void closeSocket() noexcept {
    stopOperations();
    error_code ignored;
    drainTimer_.cancel(ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    socketClosed_.Fire();
  }

  // A socket closed while the server's data lies unread in it makes the
  // kernel answer with a reset and drop what it has still to send, our last
  // messages among it. So the operations in progress end, our side is shut
  // down behind what was written, and what the server still sends is read
  // and dropped until it ends its side too, or kDrainWait passes.
  void closeGracefully() noexcept {
    if (!stopOperations()) return;
    Socket& socket = beast::get_lowest_layer(ws_);
    error_code ec;
    socket.cancel(ec);
    if (!ec) socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeSocket();
    draining_ = true;
    drainTimer_.expires_after(kDrainWait);
    drainTimer_.async_wait([this](error_code ec) {
      if (!ec) closeSocket();
    });
    drain();
  }

  void drain() {
    beast::get_lowest_layer(ws_).async_read_some(net::buffer(drainBuffer_),
                                                 [this](error_code ec, std::size_t) {
                                                   if (ec) return closeSocket();
                                                   drain();
                                                 });
  }

  base::Status readFailure(error_code ec) const {
    if (readTimedOut_) return base::Fail(std::string(kTimeout));
    if (!ec || ec == net::error::operation_aborted) return base::Fail(std::string(kClosed));
    return base::Fail(ec.message());
  }

  void armReadDeadline(std::chrono::nanoseconds wait) {
    if (closed_) return;
    readTimer_.expires_after(wait);
    readTimer_.async_wait([this](error_code ec) {
      if (ec || closed_ || !expired(readTimer_)) return;
      readTimedOut_ = true;
      closeSocket();
    });
  }

  // ---- Reads, one message after another, on this thread ----

  void startNextRead() {
    if (readingEnded_) return;
    if (closed_) return endReading(readFailure({}).error());
    loopReading_ = true;
    rbuf_.clear();
    ws_.async_read(rbuf_, [this](error_code ec, std::size_t) {
      if (ec) return endReading(readFailure(ec).error());
      const auto bytes = rbuf_.cdata();
      const bool more = onMessage_(ws_.got_text() ? Kind::kText : Kind::kBinary,
                                   {static_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      // Still set when the handler throws: failEverything then ends the
      // reading with onError_.
      loopReading_ = false;
      if (more) startNextRead();
    });
  }

  void endReading(const base::Error& error) noexcept {
    loopReading_ = false;
    readingEnded_ = true;
    // Their pongs would never be seen.
    endPings();
    try {
      onError_(error);
    } catch (...) {
      // The handler logs; with no memory left for that there is nothing to tell.
    }
  }

  // ---- Writes, one at a time ----

  void startWrite() {
    if (writes_.empty()) return;
    writing_ = true;
    const PendingWrite& op = writes_.front();
    if (closed_) return finishWrite(base::Fail(std::string(kClosed)));
    if (op.deadline <= std::chrono::nanoseconds::zero()) {
      return finishWrite(base::Fail(std::string(kTimeout)));
    }
    writeTimer_.expires_after(op.deadline);
    writeTimer_.async_wait([this](error_code ec) {
      if (ec || closed_ || !writing_ || !expired(writeTimer_)) return;
      // A write cut short leaves the stream unusable: end the connection.
      writeTimedOut_ = true;
      closeSocket();
    });
    const auto onWritten = [this](error_code ec, auto&&...) {
      writeTimer_.expires_at(Timer::time_point::max());
      if (!ec) return finishWrite({});
      if (writeTimedOut_) return finishWrite(base::Fail(std::string(kTimeout)));
      if (ec == net::error::operation_aborted) return finishWrite(base::Fail(std::string(kClosed)));
      finishWrite(base::Fail(ec.message()));
    };
    if (op.ping) {
      ws_.async_ping({}, onWritten);
    } else {
      ws_.text(!op.binary);
      ws_.async_write(net::buffer(op.text.data(), op.text.size()), onWritten);
    }
  }

  void finishWrite(base::Status st) {
    if (writes_.empty()) return;  // failed already by failEverything
    PendingWrite op = std::move(writes_.front());
    writes_.pop_front();
    writing_ = false;
    report(op, std::move(st));
    startWrite();
  }

  void report(const PendingWrite& op, base::Status st) {
    if (op.done) {
      op.done->TrySend(std::move(st));
      return;
    }
    pingInFlight_ = false;
    // Nothing to tell: a ping fails only with the connection, whose reader
    // reports the loss.
    if (!st) endPings();
  }

  // ---- Keep-alive pings ----

  void awaitPingTick() {
    pingTimer_.async_wait([this](error_code ec) {
      if (ec || closed_ || pingsEnded_) return;
      if (!pingInFlight_) {
        pingInFlight_ = true;
        writes_.push_back(PendingWrite{.ping = true, .deadline = pingDeadline_});
        if (!writing_) startWrite();
      }
      // The next grid point after now: ticks missed by a late wake-up are
      // not made up.
      const auto now = Timer::clock_type::now();
      const auto due = pingTimer_.expiry();
      pingTimer_.expires_at(due + pingPeriod_ * ((now - due) / pingPeriod_ + 1));
      awaitPingTick();
    });
  }

  void endPings() noexcept {
    pingsEnded_ = true;
    error_code ignored;
    pingTimer_.cancel(ignored);
  }

  // ---- Dial ----

  void startDial() {
    dialTimer_.expires_after(options_.HandshakeTimeout);
    dialTimer_.async_wait([this](error_code ec) {
      if (ec || dialFinished_ || !expired(dialTimer_)) return;
      finishDial(base::Fail(std::string(kTimeout)));
      closeSocket();
    });
    const HostPort& to = dialAddr();
    // An address needs no lookup. A name is looked up on a thread that ends
    // with the lookup: asio's own resolver keeps an unnamed thread for as
    // long as the connection lives.
    error_code ec;
    auto endpoints = tcp::resolver(ioc_).resolve(
        to.Host, to.Port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (!ec) return connect(endpoints);
    lookup_ = task::Task("tv-ws-lookup", [this, to] {
      error_code ec;
      auto endpoints =
          tcp::resolver(ioc_).resolve(to.Host, to.Port, tcp::resolver::numeric_service, ec);
      net::post(ioc_, [this, ec, endpoints = std::move(endpoints)] {
        if (dialFinished_) return;
        if (ec) return finishDial(fail(fmt::format("lookup {}", dialAddr().Host), ec));
        connect(endpoints);
      });
    });
  }

  const HostPort& dialAddr() const { return proxy_ ? proxy_->Addr : target_; }

  void connect(const tcp::resolver::results_type& endpoints) {
    net::async_connect(beast::get_lowest_layer(ws_), endpoints,
                       [this](error_code ec, const tcp::endpoint&) { onConnected(ec); });
  }

  void onConnected(error_code ec) {
    if (dialFinished_) return;
    if (ec) return finishDial(fail(fmt::format("dial tcp {}", bracketed(dialAddr())), ec));
    setCloseOnExec(beast::get_lowest_layer(ws_).native_handle());
    error_code ignored;
    // Small messages (time requests above all) must not wait for acks.
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
    if (!proxy_) return handshake();
    const std::string authority = bracketed(target_);
    proxyRequest_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!proxy_->Authorization.empty()) {
      proxyRequest_ += fmt::format("Proxy-Authorization: {}\r\n", proxy_->Authorization);
    }
    proxyRequest_ += "\r\n";
    net::async_write(beast::get_lowest_layer(ws_), net::buffer(proxyRequest_),
                     [this](error_code ec, std::size_t) { onProxyRequestSent(ec); });
  }

  void onProxyRequestSent(error_code ec) {
    if (dialFinished_) return;
    if (ec) return finishDial(fail("proxyconnect", ec));
    proxyResponse_.emplace();
    proxyResponse_->skip(true);  // a CONNECT answer has no body
    http::async_read_header(beast::get_lowest_layer(ws_), proxyBuffer_, *proxyResponse_,
                            [this](error_code ec, std::size_t) { onProxyResponse(ec); });
  }

  void onProxyResponse(error_code ec) {
    if (dialFinished_) return;
    if (ec) return finishDial(fail("proxyconnect", ec));
    const auto& response = proxyResponse_->get();
    if (response.result_int() != 200) {
      return finishDial(
          base::Fail(fmt::format("proxyconnect: proxy answered {} {}", response.result_int(),
                                 std::string_view(response.reason()))));
    }
    if (proxyBuffer_.size() != 0) {
      return finishDial(base::Fail("proxyconnect: proxy sent data before the tunnel opened"));
    }
    handshake();
  }

  void handshake() {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    ws_.auto_fragment(false);
    ws_.async_handshake(handshakeResponse_, options_.Host, options_.Path, [this](error_code ec) {
      if (dialFinished_) return;
      if (!ec) return finishDial({});
      if (ec == websocket::error::upgrade_declined) {
        const unsigned status = handshakeResponse_.result_int();
        return finishDial(base::Fail(fmt::format("websocket: bad handshake (HTTP {} {})", status,
                                                 std::string_view(handshakeResponse_.reason()))));
      }
      finishDial(fail("websocket handshake", ec));
    });
  }

  static base::Status fail(std::string_view context, error_code ec) {
    return base::Fail(fmt::format("{}: {}", context, ec.message()));
  }

  void finishDial(base::Status st) {
    dialFinished_ = true;
    dialTimer_.expires_at(Timer::time_point::max());
    dialDone_->TrySend(std::move(st));
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  websocket::stream<Socket> ws_;
  Timer dialTimer_;
  Timer readTimer_;
  Timer writeTimer_;
  Timer pingTimer_;
  Timer drainTimer_;
  task::Signal socketClosed_;
  task::Task io_;
  task::Task lookup_;

  // Everything below is touched on the io thread only, except that a
  // blocking reader looks at rbuf_ and lastText_ between its reads.
  bool closed_ = false;
  bool draining_ = false;
  std::array<char, 16384> drainBuffer_{};
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  beast::flat_buffer rbuf_;
  bool lastText_ = false;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  std::chrono::nanoseconds pingPeriod_{};
  std::chrono::nanoseconds pingDeadline_{};
  // A keep-alive ping is queued or going out.
  bool pingInFlight_ = false;
  bool pingsEnded_ = false;
  MessageHandler onMessage_;
  ReadErrorHandler onError_;
  // A read of the loop is in progress, or its handler runs.
  bool loopReading_ = false;
  bool readingEnded_ = false;

  DialOptions options_;
  HostPort target_;
  std::optional<Proxy> proxy_;
  Done dialDone_;
  Done readDone_;  // of the read in progress
  bool dialFinished_ = false;
  std::string proxyRequest_;
  beast::flat_buffer proxyBuffer_;
  std::optional<http::response_parser<http::empty_body>> proxyResponse_;
  websocket::response_type handshakeResponse_;
};

base::Result<std::unique_ptr<Connection>> Connection::Dial(const DialOptions& options,
                                                           const task::Signal& cancel) {
  auto target = SplitServerAddr(options.Host);
  if (!target) return std::unexpected(target.error());
  auto proxy = ProxyFor(*target, ProxySettingsFromEnvironment());
  if (!proxy) return std::unexpected(proxy.error());
  auto impl = std::make_unique<Impl>();
  if (auto st = impl->dialBlocking(options, std::move(*target), std::move(*proxy), cancel); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

base::Result<Connection::Message> Connection::Read() { return impl_->readBlocking(nullptr); }
base::Result<Connection::Message> Connection::Read(const task::Signal& cancel) {
  return impl_->readBlocking(&cancel);
}

void Connection::StartReading(MessageHandler onMessage, ReadErrorHandler onError) {
  impl_->postStartReading(std::move(onMessage), std::move(onError));
}
void Connection::ReadNext() { impl_->postReadNext(); }

base::Status Connection::WriteText(std::string_view text, std::chrono::nanoseconds deadline) {
  return impl_->write(text, deadline, false);
}

base::Status Connection::WriteBinary(std::span<const std::uint8_t> data,
                                     std::chrono::nanoseconds deadline) {
  return impl_->write({reinterpret_cast<const char*>(data.data()), data.size()}, deadline, true);
}

void Connection::StartPinging(std::chrono::nanoseconds period, std::chrono::nanoseconds deadline) {
  impl_->postStartPinging(period, deadline);
}

void Connection::SetReadLimit(std::size_t bytes) { impl_->postSetReadLimit(bytes); }
void Connection::SetReadDeadline(std::chrono::nanoseconds fromNow) {
  impl_->postSetReadDeadline(fromNow);
}
void Connection::ClearReadDeadline() { impl_->postClearReadDeadline(); }
void Connection::RenewReadDeadlineOnPong(std::chrono::nanoseconds wait) {
  impl_->postRenewReadDeadlineOnPong(wait);
}
void Connection::Close() { impl_->closeBlocking(); }

}  // namespace tessavox::protocol
