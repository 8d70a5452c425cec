#pragma once

// One client WebSocket connection behind a small blocking interface, so that
// only connection.cpp sees the WebSocket library. Every socket operation runs
// on the connection's own io thread; writes (messages, keep-alive pings, and
// the pongs that answer the server's pings) go out one at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/task/signal.h"

namespace tessavox::protocol {

class Connection {
 public:
  struct DialOptions {
    std::string Host;  // the Host header and the address to dial ("host:port")
    std::string Path;
    std::chrono::nanoseconds HandshakeTimeout{};
  };

  // Resolves, connects (through the environment's HTTP proxy when it asks
  // for one) and completes the opening handshake, all within the timeout.
  // Fails with "cancelled" as soon as `cancel` fires.
  static base::Result<std::unique_ptr<Connection>> Dial(const DialOptions& options,
                                                        const task::Signal& cancel = {});

  // Closes the socket and joins the io thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Kind { kText, kBinary };
  struct Message {
    Kind kind = Kind::kText;
    // Valid until the next Read.
    std::span<const std::uint8_t> data;
  };

  // One whole message. One reader at a time. Pings from the server are
  // answered, and pongs seen, only while a read is in progress. A protocol
  // violation by the server fails the read within a second, also when the
  // server never answers the close frame.
  base::Result<Message> Read();
  // As Read; when `cancel` fires first, the socket is closed and the read
  // fails with "cancelled".
  base::Result<Message> Read(const task::Signal& cancel);

  // Reading on the io thread, for a reader that must not cost a thread of
  // its own: each message goes to onMessage there, its bytes valid during
  // the call. When onMessage returns true the next read starts at once;
  // otherwise nothing is read (pongs included) until ReadNext. The first
  // failed read ends the reading: onError gets its error, on the io thread,
  // and neither handler is called again. Both handlers must never block: a
  // sender may be waiting for the io thread. Not together with Read.
  using MessageHandler = std::function<bool(Kind kind, std::span<const std::uint8_t> data)>;
  using ReadErrorHandler = std::function<void(const base::Error& error)>;
  void StartReading(MessageHandler onMessage, ReadErrorHandler onError);
  // The next read after onMessage returned false; from any thread.
  void ReadNext();

  // Fail at once when the deadline is not positive; when it passes, the
  // socket is closed (the message may be half written) and the call fails.
  base::Status WriteText(std::string_view text, std::chrono::nanoseconds deadline);
  base::Status WriteBinary(std::span<const std::uint8_t> data, std::chrono::nanoseconds deadline);

  // Keep-alive pings sent by the io thread, so that they cost no thread of
  // their own: one per period on a grid that starts now, each queued behind
  // the writes before it and failed as a write is when `deadline` passes.
  // A tick that falls due while the last ping is still going out is
  // skipped, not made up. The pings end for good at the first one that
  // fails, at the end of StartReading's reading, and at Close. Once; a
  // period that is not positive sends none.
  void StartPinging(std::chrono::nanoseconds period, std::chrono::nanoseconds deadline);

  // Larger messages fail the read.
  void SetReadLimit(std::size_t bytes);
  // When the deadline passes, the socket is closed and a read in progress
  // (or the next one) fails with "i/o timeout".
  void SetReadDeadline(std::chrono::nanoseconds fromNow);
  void ClearReadDeadline();
  // From now on each pong received sets the read deadline to `wait` ahead.
  void RenewReadDeadlineOnPong(std::chrono::nanoseconds wait);

  // Ends the connection without a close frame: every operation in progress
  // fails, and what was written still reaches the server. Returns at once;
  // the socket is closed when the server has ended its side, or a second
  // later, and the destructor waits for that. Idempotent.
  void Close();

  class Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessavox::protocol
