#pragma once

// A server on 127.0.0.1 that answers every connection's hello, answers its
// time requests by a script (at once, on the local wall clock, by default)
// and keeps every other text message of the client for the test.
//
//   auto server = ScriptedServer::Start();
//   ... the client connects to server->Addr() ...
//   auto conn = server->Accept();
//   conn->StartPCM();
//   conn->Audio(conn->ServerMicros() + 100'000, data);
//   EXPECT_EQ(conn->NextPayload("client/goodbye")["reason"], "shutdown");

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/protocol/testing/ws_test_server.h"
#include "pkg/task/chan.h"

namespace tessavox::protocol::testing {

// A text message's "type", "" when it has none.
std::string MessageType(std::string_view text);

// {"type": type, "payload": payload} as text.
std::string Envelope(std::string_view type, const nlohmann::json& payload);

// What the server does with the n-th "client/time" (from 1) of a connection,
// whose client_transmitted is t1.
using TimeResponder = std::function<void(Peer& peer, int n, std::int64_t t1)>;

void ReplyTime(Peer& peer, std::int64_t t1, std::int64_t t2, std::int64_t t3);

// Answers at once with a server clock `offset_us` ahead of the wall clock.
TimeResponder AnswerAtOnce(std::int64_t offsetUs = 0);

struct ScriptedServerOptions {
  TimeResponder Time = AnswerAtOnce();
  // How far the server clock runs ahead of the wall clock, for ServerMicros:
  // the same as Time's.
  std::int64_t OffsetUs = 0;
};

class ScriptedServer {
 public:
  using Options = ScriptedServerOptions;

  // One connection whose hello was answered.
  class Conn {
   public:
    protocol::testing::Peer& Peer() { return *peer_; }
    // The hello's payload.
    nlohmann::json Hello() const;
    // The whole text of the next kept message of this type (with its line
    // feed); "" and a test failure when none comes.
    std::string Next(std::string_view type, std::chrono::nanoseconds timeout = kPatience);
    // The payload of the next kept message of this type; null and a test
    // failure when none comes.
    nlohmann::json NextPayload(std::string_view type, std::chrono::nanoseconds timeout = kPatience);
    // The next kept message of any type; nullopt when none comes.
    std::optional<std::string> NextAny(std::chrono::nanoseconds timeout);

    // The server clock, in microseconds.
    std::int64_t ServerMicros() const;
    void Send(std::string_view type, const nlohmann::json& payload);
    // A PCM "stream/start".
    void StartPCM(int rate = 48000, int channels = 2, int bits = 16);
    // A FLAC "stream/start" whose codec header is `header` (sent in Base64).
    void StartFLAC(const std::vector<std::uint8_t>& header, int rate = 48000, int channels = 2,
                   int bits = 16);
    // An audio chunk due at `timestamp` on the server clock.
    void Audio(std::int64_t timestamp, const std::vector<std::uint8_t>& data);
    // A 16-bit PCM chunk of `frames` frames, every sample `value`, due
    // `lead` from now.
    void Audio(std::int16_t value, int frames, int channels,
               std::chrono::microseconds lead = std::chrono::milliseconds(60));
    void Kill() { peer_->Kill(); }

   private:
    friend class ScriptedServer;
    std::shared_ptr<protocol::testing::Peer> peer_;
    std::string hello_;
    std::int64_t offsetUs_ = 0;
    task::Chan<std::string> messages_{1024};
  };

  // nullptr and a test failure when the server cannot listen.
  static std::unique_ptr<ScriptedServer> Start(Options options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string Addr() const { return server_->Addr(); }
  // TCP connections accepted so far.
  int Accepted() const { return server_->Accepted(); }
  std::int64_t ServerMicros() const;
  // The next connection whose hello was answered; nullptr on timeout.
  std::shared_ptr<Conn> Accept(std::chrono::nanoseconds timeout = kPatience);

 private:
  explicit ScriptedServer(Options options) : options_(std::move(options)) {}
  void serve(const std::shared_ptr<protocol::testing::Peer>& peer);

  const Options options_;
  task::Chan<std::shared_ptr<Conn>> conns_{64};
  std::unique_ptr<Server> server_;  // last: its hooks use the members above
};

}  // namespace tessavox::protocol::testing
