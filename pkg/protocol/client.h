#pragma once

// The protocol client: one WebSocket connection to a server for its whole
// life (dial, handshake, keep-alive pings, serialized sends, one close), and
// the reader that hands every inbound message over on nine queues. The
// reader and the pings run on the connection's io thread; only the waits for
// room on a full queue, and the close after a failed read, go to a thread of
// their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/error.h"
#include "pkg/protocol/messages.h"
#include "pkg/task/chan.h"
#include "pkg/task/signal.h"

namespace tessavox::protocol {

inline constexpr std::chrono::seconds pingPeriod{30};
inline constexpr std::chrono::seconds pongWait{60};
inline constexpr std::chrono::seconds writeWait{10};
inline constexpr std::chrono::seconds helloWait{5};
inline constexpr std::chrono::seconds handshakeTimeout{45};
inline constexpr std::size_t readLimit = 1048576;

// The deadlines of one connection. Only tests change them.
struct Timing {
  std::chrono::nanoseconds PingPeriod = pingPeriod;
  // Read deadline after Start, renewed by each pong.
  std::chrono::nanoseconds PongWait = pongWait;
  // Limit of each write: pings and JSON messages.
  std::chrono::nanoseconds WriteWait = writeWait;
  std::chrono::nanoseconds HelloWait = helloWait;
  // Dial: resolution, connection, proxy and opening handshake together.
  std::chrono::nanoseconds HandshakeTimeout = handshakeTimeout;
};

struct Config {
  std::string ServerAddr{};  // host:port
  std::string ClientID{};
  std::string Name{};
  std::int32_t Version = 0;
  protocol::DeviceInfo DeviceInfo{};
  // Sent when the roles hold "player@v1".
  protocol::PlayerV1Support PlayerV1Support{};
  // Each, when present, is sent and adds its role to the default roles.
  std::shared_ptr<const protocol::ArtworkV1Support> ArtworkV1Support{};
  std::shared_ptr<const protocol::VisualizerV1Support> VisualizerV1Support{};
  // Empty selects "player@v1", "metadata@v1", "controller@v1" (+ the above).
  std::vector<std::string> SupportedRoles{};
  std::int32_t BufferMs = 0;
  std::int32_t StaticDelayMs = 0;
  // Test support only: shortened deadlines.
  Timing TestTiming{};
};

class Client {
 public:
  // Inbound queues, filled only by the reader and never closed.
  task::Chan<AudioChunk> AudioChunks{100};
  task::Chan<ArtworkChunk> ArtworkChunks{10};
  task::Chan<PlayerCommand> ControlMsgs{10};
  // Only answers to this client's own outstanding "client/time" requests.
  task::Chan<ServerTime> TimeSyncResp{10};
  task::Chan<protocol::StreamStart> StreamStart{1};
  task::Chan<protocol::StreamClear> StreamClear{10};
  task::Chan<protocol::StreamEnd> StreamEnd{1};
  task::Chan<ServerStateMessage> ServerState{10};
  task::Chan<protocol::GroupUpdate> GroupUpdate{10};

  // Closes the connection and joins the client's tasks. Never destroy a
  // client from one of the tasks that use it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials ws://ServerAddr/tessavox ("dial failed: ..."), then Start. Once.
  // Dial and handshake give up as soon as `cancel` fires.
  base::Status Connect(const task::Signal& cancel = {});
  // Read limit, handshake ("handshake failed: ..."), read deadline, reader
  // and pinger.
  base::Status Start(const task::Signal& cancel = {});

  // Blocking and safe from any task; at most one message is written at a
  // time, each within the write limit. "not connected" after Close.
  base::Status Send(std::string_view type, const nlohmann::json& payload);
  // The delay fields are always taken from the configuration.
  base::Status SendState(PlayerState state);
  base::Status SendTimeSync(std::int64_t clientTransmittedUs);
  base::Status SendGoodbye(std::string_view reason);

  // Ends the connection (no close frame) and fires Done; what was sent still
  // reaches the server. Safe from any task, any number of times; only the
  // first call acts.
  void Close();
  // Fires when Close has run.
  task::Signal Done() const { return done_; }

  // What remains of a handler's work when the record's queue was full and
  // its rule is to wait: the wait and the queueing (or the drop) after it.
  // Empty when nothing remains. It may block; the reader reads nothing else
  // until it has run.
  using Wait = std::move_only_function<void()>;

  // The reader's handlers, one message each; public so that tests and
  // fuzzers can drive them on an unconnected client. They never block.
  Wait handleJSONMessage(std::string_view text);
  Wait handleBinaryMessage(std::span<const std::uint8_t> data);

  class Impl;

 private:
  friend std::unique_ptr<Client> NewClient(Config config);
  explicit Client(Config config);

  // Writes one whole text message under the write lock.
  base::Status sendJSON(const std::string& message);
  base::Status handshake(const task::Signal& cancel);
  // Whether a time request with this client_transmitted awaits its answer;
  // the request is answered by this call.
  bool takeOutstandingTime(std::int64_t clientTransmittedUs);
  // Starts the reader: from then on each message is routed on the io thread.
  void readMessages();
  // True: read the next message at once.
  bool routeMessage(bool binary, std::span<const std::uint8_t> data);
  // The reader's next step after a wait, off the io thread.
  void readOn();
  void readFailed(const base::Error& error);
  void endReader();

  task::Signal done_;
  std::unique_ptr<Impl> impl_;
};

// A new, unconnected client with its queues. Cannot fail.
std::unique_ptr<Client> NewClient(Config config);

}  // namespace tessavox::protocol
