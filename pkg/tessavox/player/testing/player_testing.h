#pragma once

// Test support for the player: an output that records what the player asks
// of it and a log of state notifications. The server side is
// protocol::testing::ScriptedServer.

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
#include "pkg/task/chan.h"
#include "pkg/tessavox/player/player.h"

namespace tessavox::testing {

using namespace std::chrono_literals;

// Far beyond any correct exchange on loopback, even under a sanitizer.
using tessavox::testing::kPatience;

// Records every call but Write as a line ("open 48000/2/16", "volume 40",
// "muted true", "close"), and every Write's first sample and length.
// TryWriteAt refuses unless told otherwise.
class RecordingOutput final : public output::Output {
 public:
  struct Written {
    std::int32_t first = 0;
    std::size_t size = 0;
    bool atOnce = false;  // taken by TryWriteAt
    // When its first sample is to be heard; the epoch for a plain Write.
    std::chrono::system_clock::time_point playAt{};
    // When the output took it, on the local clock.
    std::chrono::system_clock::time_point at{};
  };

  base::Status Close() override;
  base::Status Open(int32_t sampleRate, int32_t channels, int32_t bitDepth) override;
  void SetMuted(bool muted) override;
  void SetVolume(int32_t volume) override;
  base::Status Write(std::span<const int32_t> samples) override;
  base::Status WriteAt(std::span<const int32_t> samples,
                       std::chrono::system_clock::time_point playAt) override;
  bool TryWriteAt(std::span<const int32_t> samples,
                  std::chrono::system_clock::time_point playAt) override;

  // Calls of Open that fail with "device busy" / of Write with "write refused".
  void FailOpen(bool fail);
  void FailWrites(bool fail);
  // Runs at the start of each Close, on the caller's task.
  void OnClose(std::function<void()> hook);
  // TryWriteAt takes its n-th offer (from 0) when accept(n) says so.
  void AcceptAtOnce(std::function<bool(std::int64_t)> accept);
  // Each Write takes this long, like a device that is slow to drain.
  void SlowWrites(std::chrono::nanoseconds delay);
  // What Lead reports: the sound server's delay of a real sink.
  void SetLead(std::chrono::nanoseconds lead);
  std::chrono::nanoseconds Lead() const override;

  // The next call line, in order; nullopt when none comes within `timeout`.
  std::optional<std::string> NextCall(std::chrono::nanoseconds timeout = kPatience);
  // Every call line so far.
  std::vector<std::string> Calls() const;
  // The next Write, in order.
  std::optional<Written> NextWrite(std::chrono::nanoseconds timeout = kPatience);
  std::int64_t Writes() const;
  // The volume and mute flag last set: what the sink plays at.
  struct Level {
    std::int32_t volume = 0;
    bool muted = false;
    friend bool operator==(const Level&, const Level&) = default;
  };
  Level Heard() const;

 private:
  void record(std::string line);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::function<void()> onClose_;
  std::function<bool(std::int64_t)> acceptAtOnce_;
  std::int64_t offers_ = 0;
  std::chrono::nanoseconds writeDelay_{};
  std::chrono::nanoseconds lead_{};
  bool failOpen_ = false;
  bool failWrites_ = false;
  std::int64_t writes_ = 0;
  Level heard_;
  task::Chan<std::string> callQueue_{4096};
  task::Chan<Written> writeQueue_{1 << 16};
};

// An address on loopback where nothing listens (connections are refused).
std::string DeadAddr();

// The player's notifications and error reports, in order.
struct Observed {
  task::Chan<player::PlayerState> states{4096};
  task::Chan<std::string> errors{4096};

  // Fills OnStateChange and OnError.
  void Attach(player::PlayerConfig& config);
  std::optional<player::PlayerState> NextState(std::chrono::nanoseconds timeout = kPatience);
  std::optional<std::string> NextError(std::chrono::nanoseconds timeout = kPatience);
};

// A player state for comparisons.
player::PlayerState State(std::string_view state, std::int32_t volume, bool muted, bool connected,
                          std::string_view codec = "", std::int32_t rate = 0,
                          std::int32_t channels = 0, std::int32_t bits = 0);

// The "supported_formats" of a hello, as the engine builds them for these
// caps.
nlohmann::json HelloFormats(std::int32_t maxRate, std::int32_t maxBits);

// The exact "client/state" the player sends with these values, for a player
// with this BufferMs and StaticDelayMs.
std::string ClientStateText(std::int32_t volume, bool muted, std::int32_t bufferMs,
                            std::int32_t staticDelayMs);

}  // namespace tessavox::testing

namespace tessavox::player {
// For gtest's messages; found in the type's namespace.
void PrintTo(const PlayerState& s, std::ostream* os);
}  // namespace tessavox::player
