/*
 * Implements the protocol client. It dials, exchanges hellos with a synchronous read, and then
 * runs a reader driven by the connection's callbacks that parses each inbound message and places
 * it on its queue. Sends, Close and the handshake share Impl::mu, so writes never overlap and
 * Close cannot cut one midway. Each handler either queues at once or returns a Wait. In the Wait
 * case, routeMessage pauses the reader, runs the Wait on the waiter's thread and resumes through
 * readOn. Close fires done_, which every reader step checks; the reader's end fires readerEnded,
 * which the destructor waits for before stopping the waiter.
 */
#include "pkg/protocol/client.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/log_limit.h"
#include "pkg/protocol/connection.h"
#include "pkg/protocol/json_reader.h"
#include "pkg/protocol/waiter.h"

namespace tessavox::protocol {

class Client::Impl {
 public:
  explicit Impl(Config c) : config(std::move(c)) {}

  const Config config;
  // Guards conn, connected, serverHello and rawServerHello; held for every
  // message written, so Close waits for one in progress. The keep-alive
  // pings are the connection's own, on its io thread, and Close cuts them.
  std::mutex mu;
  // Set once by Connect and kept until the client is destroyed, so the
  // reader uses it without the lock.
  std::unique_ptr<Connection> conn;
  // False before Connect and after Close. sendJSON refuses while it is false, and Close acts only
  // on the change from true.
  bool connected = false;
  ServerHello serverHello;
  std::string rawServerHello;
  // Set once the reader has started; then the client's destructor waits for
  // readerEnded.
  bool reading = false;
  task::Signal readerEnded;
  // Runs each Wait, and the close after a failed read, off the io thread.
  Waiter waiter{"tv-ws-wait"};

  // The reader's count of stream messages, for their Arrival stamps.
  std::uint64_t arrivals = 0;
  // client_transmitted of the time requests not yet answered, oldest first.
  std::mutex timeMu;
  // Bounded at kOutstandingTimes. A request pushed when the deque is full evicts the oldest, whose
  // reply then counts as unsolicited.
  std::deque<std::int64_t> outstandingTimes;
  // These rate-limit the two log lines a server could provoke at will.
  base::LogLimit unsolicitedTimeLog;
  base::LogLimit tooDeepLog;
};

namespace {

using Json = nlohmann::json;

constexpr std::string_view kPath = "/tessavox";
constexpr auto kStateWait = std::chrono::milliseconds(100);
// Far more than one burst asks for; replies older than these are forgotten.
constexpr std::size_t kOutstandingTimes = 64;

struct Envelope {
  std::string Type;
  Json Payload;  // null when absent
};

// A JSON null gives an envelope with an empty Type, which handshake rejects and handleJSONMessage
// logs as an unknown type. Unknown keys are ignored, and a missing payload stays null. A type that
// fails to read is reported with its quoted key.
base::Result<Envelope> parseEnvelope(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  Json& root = *parsed;
  Envelope env;
  if (root.is_null()) return env;
  if (!root.is_object()) return std::unexpected(json::NotA("object", root).error());
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "payload"};
  for (auto& [key, value] : root.items()) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        if (auto st = json::Read(value, env.Type); !st)
          return base::Fail(base::Quote(key), st.error());
        break;
      case 1:
        env.Payload = std::move(value);
        break;
      default:
        break;
    }
  }
  return env;
}

// Empty SupportedRoles selects the three defaults plus one role for each artwork or visualizer
// support that is present. PlayerV1Support is sent only when the roles hold player@v1: with roles
// {"metadata@v1"} it is left out.
ClientHello buildHello(const Config& config) {
  ClientHello hello;
  hello.ClientID = config.ClientID;
  hello.Name = config.Name;
  hello.Version = config.Version;
  hello.SupportedRoles = config.SupportedRoles;
  if (hello.SupportedRoles.empty()) {
    hello.SupportedRoles = {"player@v1", "metadata@v1", "controller@v1"};
    if (config.ArtworkV1Support) hello.SupportedRoles.emplace_back("artwork@v1");
    if (config.VisualizerV1Support) hello.SupportedRoles.emplace_back("visualizer@v1");
  }
  hello.DeviceInfo = std::make_shared<const DeviceInfo>(config.DeviceInfo);
  const auto& roles = hello.SupportedRoles;
  if (std::find(roles.begin(), roles.end(), "player@v1") != roles.end()) {
    hello.PlayerV1Support = std::make_shared<const PlayerV1Support>(config.PlayerV1Support);
  }
  hello.ArtworkV1Support = config.ArtworkV1Support;
  hello.VisualizerV1Support = config.VisualizerV1Support;
  return hello;
}

// The three rules for a full queue. Each queues the record at once when
// there is room, and otherwise leaves to the reader's Wait what the rule
// asks for.

// Wait for room until done fires; then the record is dropped without a word.
template <class T>
Client::Wait waitForRoom(task::Chan<T>& queue, T record, const task::Signal& done) {
  // Once closed, nobody may take the record, so it is dropped instead of waited on.
  if (done.Fired()) return {};
  if (queue.TrySend(record) != task::Chan<T>::SendStatus::kFull) return {};
  // The queue is captured by reference and done by value. The Send result is ignored, so a record
  // still unsent when done fires is dropped.
  return [&queue, record = std::move(record), done]() mutable { (void)queue.Send(record, done); };
}

// Wait at most 100 ms, whatever else happens; then drop with a line.
template <class T>
Client::Wait waitAtMost100ms(task::Chan<T>& queue, T record, std::string_view dropLine) {
  if (queue.TrySend(record) != task::Chan<T>::SendStatus::kFull) return {};
  // The deadline is fixed here, so any time spent before the waiter runs counts against the 100
  // ms.
  const auto deadline = task::Clock::now() + kStateWait;
  return [&queue, record = std::move(record), dropLine, deadline]() mutable {
    if (queue.SendFor(record, deadline - task::Clock::now()) != task::Chan<T>::SendStatus::kSent) {
      base::LogLine(dropLine);
    }
  };
}

template <class T>
void dropAtOnce(task::Chan<T>& queue, T record, std::string_view dropLine) {
  if (queue.TrySend(record) == task::Chan<T>::SendStatus::kFull) base::LogLine(dropLine);
}

// Views the bytes as text without copying; the view is valid only as long as data.
std::string_view asText(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A payload that fails to decode is logged and gives nothing, so its message is skipped and the
// reader goes on.
template <class Record>
std::optional<Record> decodePayload(const Json& payload, std::string_view type) {
  Record record;
  if (auto st = Decode(payload, record); !st) {
    base::Logf("Failed to parse {}: {}", type, st.error());
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::unique_ptr<Client> NewClient(Config config) {
  return std::unique_ptr<Client>(new Client(std::move(config)));
}

Client::Client(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Client::~Client() {
  // Close comes first, so a started reader stops at its next step.
  Close();
  bool reading = false;
  {
    std::lock_guard lock(impl_->mu);
    // Read under the lock because readMessages sets it on the io thread.
    reading = impl_->reading;
  }
  // Closed, the reader ends at its next step, and with it every use of the
  // waiter and the connection.
  if (reading) impl_->readerEnded.Wait();
  // Stopped last, because the reader may hand work to the waiter until readerEnded fires.
  impl_->waiter.Stop();
}

base::Status Client::Connect(const task::Signal& cancel) {
  const Config& config = impl_->config;
  base::Logf("Connecting to ws://{}{}", config.ServerAddr, kPath);
  {
    std::lock_guard lock(impl_->mu);
    // The lock is released during the dial, so Close and sends are not held up by it.
    if (impl_->conn) return base::Fail("dial failed: a client dials once");
  }
  auto conn = Connection::Dial({.Host = config.ServerAddr,
                                .Path = std::string(kPath),
                                .HandshakeTimeout = config.TestTiming.HandshakeTimeout},
                               cancel);
  if (!conn) return base::Fail("dial failed", conn.error());
  {
    std::lock_guard lock(impl_->mu);
    impl_->conn = std::move(*conn);
    // Set before Start, so that the handshake's sendJSON is allowed.
    impl_->connected = true;
  }
  return Start(cancel);
}

base::Status Client::Start(const task::Signal& cancel) {
  Connection* conn = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    conn = impl_->conn.get();
  }
  if (conn == nullptr) return base::Fail(base::ErrNotConnected());
  const Timing& timing = impl_->config.TestTiming;
  conn->SetReadLimit(readLimit);
  // A failed handshake closes the client and so fires Done. Close does nothing if it already ran
  // from another task.
  if (auto st = handshake(cancel); !st) {
    Close();
    return base::Fail("handshake failed", st.error());
  }
  // The pong renewal is installed before the reader starts, and the pinger starts last, after the
  // reader that will take the pongs.
  conn->RenewReadDeadlineOnPong(timing.PongWait);
  conn->SetReadDeadline(timing.PongWait);
  readMessages();
  conn->StartPinging(timing.PingPeriod, timing.WriteWait);
  return {};
}

base::Status Client::handshake(const task::Signal& cancel) {
  const Config& config = impl_->config;
  Connection& conn = *impl_->conn;
  if (auto st = sendJSON(MarshalMessage("client/hello", buildHello(config))); !st) {
    return base::Fail("failed to send client/hello", st.error());
  }
  // The hello wait bounds only this read. The deadline is then cleared so that nothing expires
  // before Start sets PongWait.
  conn.SetReadDeadline(config.TestTiming.HelloWait);
  // Read synchronously: the reader has not started, so this is the connection's only reader.
  auto message = conn.Read(cancel);
  if (!message) return base::Fail("failed to read server/hello", message.error());
  conn.ClearReadDeadline();
  std::string raw(asText(message->data));
  auto envelope = parseEnvelope(raw);
  if (!envelope) return base::Fail("failed to parse server/hello", envelope.error());
  if (envelope->Type != "server/hello") {
    return base::Fail(fmt::format("expected server/hello, got {}", envelope->Type));
  }
  ServerHello hello;
  if (auto st = Decode(envelope->Payload, hello); !st) {
    return base::Fail("failed to decode server/hello payload", st.error());
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->serverHello = std::move(hello);
    // The raw text is kept beside the decoded hello, both under mu.
    impl_->rawServerHello = std::move(raw);
  }
  base::LogLine("Handshake complete with server");
  // The first state is fixed as synchronized, volume 100, unmuted; SendState adds the configured
  // delays.
  if (auto st = SendState({.State = "synchronized", .Volume = 100, .Muted = false}); !st) {
    return base::Fail("failed to send initial state", st.error());
  }
  return {};
}

base::Status Client::sendJSON(const std::string& message) {
  // The lock is held for the whole write, so messages from different tasks never interleave and
  // Close waits for a write in progress.
  std::lock_guard lock(impl_->mu);
  if (!impl_->connected) return base::Fail(base::ErrNotConnected());
  return impl_->conn->WriteText(message, impl_->config.TestTiming.WriteWait);
}

base::Status Client::Send(std::string_view type, const nlohmann::json& payload) {
  auto message = MarshalMessage(type, payload);
  if (!message) return std::unexpected(message.error());
  return sendJSON(*message);
}

base::Status Client::SendState(PlayerState state) {
  const Config& config = impl_->config;
  // Any delay fields set by the caller are overwritten. BufferMs feeds both the lead time and the
  // minimum buffer.
  state.StaticDelayMs = config.StaticDelayMs;
  state.RequiredLeadTimeMs = config.BufferMs;
  state.MinBufferMs = config.BufferMs;
  const ClientStateMessage message{.Available = true,
                                   .Player = std::make_shared<const PlayerState>(std::move(state))};
  return sendJSON(MarshalMessage("client/state", message));
}

base::Status Client::SendTimeSync(std::int64_t clientTransmittedUs) {
  {
    // Before the send: the reply can come before the send returns.
    std::lock_guard lock(impl_->timeMu);
    auto& times = impl_->outstandingTimes;
    // Example: with 64 outstanding, the 65th request evicts the first, whose reply is later
    // dropped as unsolicited.
    if (times.size() == kOutstandingTimes) times.pop_front();
    times.push_back(clientTransmittedUs);
  }
  return sendJSON(MarshalMessage("client/time", ClientTime{clientTransmittedUs}));
}

bool Client::takeOutstandingTime(std::int64_t clientTransmittedUs) {
  std::lock_guard lock(impl_->timeMu);
  auto& times = impl_->outstandingTimes;
  // Only the first match is removed, so two requests with equal stamps each need their own reply.
  const auto it = std::find(times.begin(), times.end(), clientTransmittedUs);
  if (it == times.end()) return false;
  times.erase(it);
  return true;
}

base::Status Client::SendGoodbye(std::string_view reason) {
  return sendJSON(MarshalMessage("client/goodbye", ClientGoodbye{std::string(reason)}));
}

void Client::Close() {
  std::lock_guard lock(impl_->mu);
  // Only the first call after Connect acts. Later calls, and calls before Connect, return at once.
  if (!impl_->connected) return;
  impl_->connected = false;
  // done_ fires before the connection closes, so the read error that follows sees it and ends the
  // reader without a second Close.
  done_.Fire();
  impl_->conn->Close();
  base::LogLine("Connection closed");
}

void Client::readMessages() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before the done check, so the destructor waits for readerEnded whichever way the reader
    // ends.
    impl_->reading = true;
  }
  // If closed during the handshake, the reader ends at once, so the destructor's wait returns.
  if (done_.Fired()) return endReader();
  impl_->conn->StartReading(
      [this](Connection::Kind kind, std::span<const std::uint8_t> data) {
        return routeMessage(kind == Connection::Kind::kBinary, data);
      },
      [this](const base::Error& error) { readFailed(error); });
}

bool Client::routeMessage(bool binary, std::span<const std::uint8_t> data) {
  // A non-empty Wait pauses the reader. Returning false stops the connection from reading on, and
  // readOn resumes once the wait has run on the waiter's thread.
  Wait wait = binary ? handleBinaryMessage(data) : handleJSONMessage(asText(data));
  if (wait) {
    impl_->waiter.Run([this, wait = std::move(wait)]() mutable {
      wait();
      readOn();
    });
    return false;
  }
  // Checked after every message, so Close ends the reader at its next step.
  if (done_.Fired()) {
    endReader();
    return false;
  }
  return true;
}

void Client::readOn() {
  if (done_.Fired()) return endReader();
  // Runs on the waiter's thread; ReadNext restarts reading after a paused message.
  impl_->conn->ReadNext();
}

void Client::readFailed(const base::Error& error) {
  base::Logf("Read error: {}", error);
  if (done_.Fired()) return endReader();
  // Not here: Close waits for the write lock, and its holder may be waiting
  // for the io thread.
  impl_->waiter.Run([this] {
    Close();
    endReader();
  });
}

// The reader's only end, which the destructor waits for.
void Client::endReader() { impl_->readerEnded.Fire(); }

Client::Wait Client::handleBinaryMessage(std::span<const std::uint8_t> data) {
  const auto frame = ParseBinaryFrame(data);
  if (!frame) {
    base::LogLine("Invalid binary message: too short");
    return {};
  }
  if (frame->Type == kAudioChunkFrame) {
    AudioChunk chunk{.Timestamp = frame->Timestamp,
                     .Data = std::vector<std::uint8_t>(frame->Data.begin(), frame->Data.end()),
                     .Arrival = ++impl_->arrivals};
    return waitForRoom(AudioChunks, std::move(chunk), done_);
  }
  if (frame->Type >= kFirstArtworkFrame && frame->Type <= kLastArtworkFrame) {
    // Nobody may be taking artwork off the queue: never wait for room.
    dropAtOnce(
        ArtworkChunks,
        ArtworkChunk{.Channel = frame->Type - kFirstArtworkFrame,
                     .Timestamp = frame->Timestamp,
                     .Data = std::vector<std::uint8_t>(frame->Data.begin(), frame->Data.end())},
        "ArtworkChunks channel full, dropping frame");
    return {};
  }
  base::Logf("Unknown binary message type: {}", static_cast<int>(frame->Type));
  return {};
}

Client::Wait Client::handleJSONMessage(std::string_view text) {
  auto envelope = parseEnvelope(text);
  if (!envelope) {
    // A hostile server may send these as fast as it can.
    if (!envelope.error().Is(json::ErrTooDeep())) {
      base::Logf("Failed to parse JSON message: {}", envelope.error());
    } else if (const auto held = impl_->tooDeepLog.Allow()) {
      base::Logf("Failed to parse JSON message: {}{}", envelope.error(), base::HeldBackNote(*held));
    }
    return {};
  }
  const std::string& type = envelope->Type;
  const Json& payload = envelope->Payload;
  // The engine takes each kind off its own queue; the stamp restores the
  // order in which the server sent them.
  auto stamped = [this](auto record) {
    record.Arrival = ++impl_->arrivals;
    return record;
  };
  if (type == "stream/start") {
    auto r = decodePayload<protocol::StreamStart>(payload, type);
    // A payload that fails to decode queues nothing and returns an empty Wait.
    return r ? waitForRoom(StreamStart, stamped(std::move(*r)), done_) : Wait();
  }
  if (type == "stream/clear") {
    auto r = decodePayload<protocol::StreamClear>(payload, type);
    return r ? waitForRoom(StreamClear, stamped(std::move(*r)), done_) : Wait();
  }
  if (type == "stream/end") {
    auto r = decodePayload<protocol::StreamEnd>(payload, type);
    return r ? waitForRoom(StreamEnd, stamped(std::move(*r)), done_) : Wait();
  }
  if (type == "server/time") {
    auto r = decodePayload<ServerTime>(payload, type);
    if (!r) return {};
    // Only an answer to a request of ours may hold the reader up: nobody
    // takes replies that nobody asked for.
    if (!takeOutstandingTime(r->ClientTransmitted)) {
      if (const auto held = impl_->unsolicitedTimeLog.Allow()) {
        base::Logf("Dropping server/time that answers no client/time: client_transmitted={}{}",
                   r->ClientTransmitted, base::HeldBackNote(*held));
      }
      return {};
    }
    // Replies are not stamped; they go on their own queue.
    return waitForRoom(TimeSyncResp, std::move(*r), done_);
  }
  if (type == "server/state") {
    auto r = decodePayload<ServerStateMessage>(payload, type);
    if (!r) return {};
    if (const auto& m = r->Metadata) {
      base::Logf("Metadata: {} - {} ({})", base::Shorten(m->Artist.value_or("")),
                 base::Shorten(m->Title.value_or("")), base::Shorten(m->Album.value_or("")));
    }
    // State and group updates wait at most 100 ms each, so a stalled consumer delays the reader by
    // that much per message and then loses it.
    return waitAtMost100ms(ServerState, std::move(*r),
                           "Server state channel full, dropping message");
  }
  if (type == "group/update") {
    auto r = decodePayload<protocol::GroupUpdate>(payload, type);
    if (!r) return {};
    base::Logf("Group update: id={}, state={}", base::Shorten(r->GroupID.value_or("")),
               base::Shorten(r->PlaybackState.value_or("")));
    return waitAtMost100ms(GroupUpdate, stamped(std::move(*r)),
                           "Group update channel full, dropping message");
  }
  if (type == "server/command") {
    auto r = decodePayload<ServerCommandMessage>(payload, type);
    // Only the player part of a command is queued, and only when present. A full queue drops it at
    // once.
    if (r && r->Player) {
      dropAtOnce(ControlMsgs, PlayerCommand(*r->Player),
                 "ControlMsgs channel full, dropping command");
    }
    return {};
  }
  // An envelope parsed from a JSON null arrives here with an empty type.
  base::Logf("Unknown message type: {}", base::Shorten(type));
  return {};
}

}  // namespace tessavox::protocol
