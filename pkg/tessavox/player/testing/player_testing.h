#pragma once

// Test support for the player: an output that records what the player asks
// of it, a scripted server on loopback that answers the handshake and the
// time exchanges of every connection, and a log of state notifications.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/audio/output/output.h"
#include "pkg/base/testing/patience.h"
#include "pkg/protocol/testing/ws_test_server.h"
#include "pkg/task/chan.h"
#include "pkg/tessavox/player/player.h"

namespace tessavox::testing {

using namespace std::chrono_literals;

// Far beyond any correct exchange on loopback, even under a sanitizer.
using tessavox::testing::kPatience;

// Records every call but Write as a line ("open 48000/2/16", "volume 40",
// "muted true", "close"), and every Write's first sample and length.
class RecordingOutput final : public output::Output {
 public:
  struct Written {
    std::int32_t first = 0;
    std::size_t size = 0;
  };

  base::Status Close() override;
  base::Status Open(int32_t sample_rate, int32_t channels, int32_t bit_depth) override;
  void SetMuted(bool muted) override;
  void SetVolume(int32_t volume) override;
  base::Status Write(std::span<const int32_t> samples) override;

  // Calls of Open that fail with "device busy" / of Write with "write refused".
  void FailOpen(bool fail);
  void FailWrites(bool fail);
  // Runs at the start of each Close, on the caller's task.
  void OnClose(std::function<void()> hook);

  // The next call line, in order; nullopt when none comes within `timeout`.
  std::optional<std::string> NextCall(std::chrono::nanoseconds timeout = kPatience);
  // Every call line so far.
  std::vector<std::string> Calls() const;
  // The next Write, in order.
  std::optional<Written> NextWrite(std::chrono::nanoseconds timeout = kPatience);
  std::int64_t Writes() const;

 private:
  void record(std::string line);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::function<void()> onClose_;
  bool failOpen_ = false;
  bool failWrites_ = false;
  std::int64_t writes_ = 0;
  task::Chan<std::string> callQueue_{4096};
  task::Chan<Written> writeQueue_{1 << 16};
};

// A text message "type" of an envelope, "" when it has none.
std::string MessageType(std::string_view text);

// A server on 127.0.0.1 that answers every connection's hello and time
// requests at once (its clock is the local wall clock) and keeps every other
// text message of the client.
class ScriptedServer {
 public:
  // One accepted connection.
  class Conn {
   public:
    protocol::testing::Peer& Peer() { return *peer_; }
    // The whole text of the next kept message of this type (with its line
    // feed); "" and a test failure when none comes.
    std::string Next(std::string_view type, std::chrono::nanoseconds timeout = kPatience);
    // The next kept message of any type; nullopt when none comes.
    std::optional<std::string> NextAny(std::chrono::nanoseconds timeout);
    nlohmann::json Hello() const;

    void Send(std::string_view type, const nlohmann::json& payload);
    // A PCM "stream/start".
    void StartPCM(int rate = 48000, int channels = 2, int bits = 16);
    // A 16-bit PCM chunk of `frames` frames, every sample `value`, due
    // `lead` from now.
    void Audio(std::int16_t value, int frames, int channels, std::chrono::microseconds lead = 60ms);
    void Kill() { peer_->Kill(); }

   private:
    friend class ScriptedServer;
    std::shared_ptr<protocol::testing::Peer> peer_;
    std::string hello_;
    task::Chan<std::string> messages_{1024};
  };

  static std::unique_ptr<ScriptedServer> Start();
  ~ScriptedServer();

  std::string Addr() const { return server_->Addr(); }
  // The next connection whose hello was answered; nullptr on timeout.
  std::shared_ptr<Conn> Accept(std::chrono::nanoseconds timeout = kPatience);
  int Accepted() const { return server_->Accepted(); }

 private:
  ScriptedServer() = default;
  void serve(const std::shared_ptr<protocol::testing::Peer>& peer);

  task::Chan<std::shared_ptr<Conn>> conns_{64};
  std::unique_ptr<protocol::testing::Server> server_;  // last: its hooks use conns_
};

// An address on loopback where nothing listens (connections are refused).
std::string DeadAddr();

// Wall-clock microseconds since the epoch.
std::int64_t WallMicros();

// The player's notifications and error reports, in order.
struct Observed {
  task::Chan<PlayerState> states{4096};
  task::Chan<std::string> errors{4096};

  // Fills OnStateChange and OnError.
  void Attach(PlayerConfig& config);
  std::optional<PlayerState> NextState(std::chrono::nanoseconds timeout = kPatience);
  std::optional<std::string> NextError(std::chrono::nanoseconds timeout = kPatience);
};

// A player state for comparisons.
PlayerState State(std::string_view state, std::int32_t volume, bool muted, bool connected,
                  std::string_view codec = "", std::int32_t rate = 0, std::int32_t channels = 0,
                  std::int32_t bits = 0);

// The exact "client/state" the player sends with these values, for a player
// with this BufferMs and StaticDelayMs.
std::string ClientStateText(std::int32_t volume, bool muted, std::int32_t buffer_ms,
                            std::int32_t static_delay_ms);

}  // namespace tessavox::testing

namespace tessavox {
// For gtest's messages; found in the type's namespace.
void PrintTo(const PlayerState& s, std::ostream* os);
}  // namespace tessavox
