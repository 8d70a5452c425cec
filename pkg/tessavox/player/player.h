#pragma once

// The player service: one receiver per connection, the playback output for
// the player's whole life, volume and mute from the user and the server,
// state reports, controller commands, and one playback task that plays each
// connection's audio and (when enabled) replaces a lost connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/audio/output/output.h"
#include "pkg/audio/types.h"
#include "pkg/base/error.h"
#include "pkg/protocol/messages.h"
#include "pkg/task/chan.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"
#include "pkg/tessavox/engine/metadata.h"
#include "pkg/tessavox/engine/receiver.h"
#include "pkg/tessavox/player/reconnect.h"

namespace tessavox::player {

// The player service's own state, copied whenever it is handed out.
struct PlayerState {
  // "idle", "playing", "paused", "stopped" (the group's, as the server
  // reports it) or "reconnecting"
  std::string State{};
  // Kept while muted too: what is heard once unmuted.
  std::int32_t Volume = 0;
  bool Muted = false;
  // The format of the last stream for which the output was opened.
  std::string Codec{};
  std::int32_t SampleRate = 0;
  std::int32_t Channels = 0;
  std::int32_t BitDepth = 0;
  bool Connected = false;

  friend bool operator==(const PlayerState&, const PlayerState&) = default;
};

// The connection's settings, with the player's meanings: ServerAddr is the
// first connection's and every fallback's; BufferMs 0 selects 500 here too;
// with both caps 0 and no Output handed in, the device is probed for them;
// OnError also takes the player's own errors, from several tasks at once.
struct PlayerConfig : engine::ConnectionSettings {
  std::int32_t Volume = 0;  // 0 selects 100
  // For the output the player creates and for the capability probe; empty
  // selects the default device.
  std::string AudioDevice{};
  // Runs on the task that changed the state.
  std::function<void(const PlayerState&)> OnStateChange{};
  // When set, the player plays through it and never creates one; otherwise it
  // creates a Miniaudio output on the first stream start.
  std::shared_ptr<output::Output> Output{};
  // Called with each buffer's samples just before they are written; what it
  // changes in place is what gets written.
  std::function<void(std::span<std::int32_t>)> ProcessCallback{};
  ReconnectConfig Reconnect{};
};

class Player;

// Fills in the defaults. Does not connect.
std::unique_ptr<Player> NewPlayer(PlayerConfig config);

class Player {
 public:
  // Close first: the destructor only ends and joins what is left (the
  // playback task may first finish a reconnect attempt under way). Never
  // destroy a player from one of its callbacks.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Once. Connects to ServerAddr; on success starts the playback task.
  // Errors come back unchanged.
  base::Status Connect();
  // Once, and never from one of the player's callbacks: it joins the
  // playback task. Says goodbye, closes the connection and the output.
  // Always succeeds.
  base::Status Close();
  // Clamped to 0..100; while muted it is kept for the unmute. Always
  // succeeds.
  base::Status SetVolume(std::int32_t volume);
  base::Status Mute(bool muted);
  PlayerState Status() const;
  // All zeros without a connection.
  engine::ReceiverStats Stats() const;
  // Sends "client/command" with the command text; "not connected" without a
  // connection.
  base::Status SendCommand(std::string_view command);

 private:
  friend std::unique_ptr<Player> NewPlayer(PlayerConfig config);
  explicit Player(PlayerConfig config);

  base::Result<std::shared_ptr<engine::Receiver>> buildReceiver(const std::string& serverAddr);
  void ensureCapsResolved();
  void onStreamStart(const audio::Format& format);
  void onStreamEnd();
  void onGroupPlaybackState(const std::string& state);
  void onCommand(const protocol::PlayerCommand& command);
  // The receiver's PlayNow: on its engine task, never waiting.
  bool playNow(audio::Buffer& buffer);

  // What the playback task follows of one receiver.
  struct Feed {
    std::shared_ptr<task::Chan<audio::Buffer>> queue;
    task::Signal done;
    std::function<void()> consumed;  // after each buffer taken from queue
  };
  static Feed feedOf(const engine::Receiver& receiver);
  // The playback task's body: plays one receiver after the other, until
  // Close or a loss that is not replaced.
  void play(Feed feed);
  // Returns with Close or the end of the receiver's connection.
  void consumeAudio(const Feed& feed);
  // Stores the receiver as current, unless Close has begun: then it closes
  // it itself and returns false.
  bool install(std::shared_ptr<engine::Receiver> receiver);
  // Closes a receiver taken out of the current slot, which joins its tasks:
  // never from one of them.
  static void retire(std::shared_ptr<engine::Receiver> receiver);
  // Ends the connection and the playback task for good; returns the output.
  std::shared_ptr<output::Output> stopPlayback();
  base::Status sendState();
  void notifyStateChange();
  void notifyError(const base::Error& err);
  // Runs body; an exception that escapes it comes back as an error.
  static base::Status guarded(const std::function<void()>& body);

  // On the playback task: waits for the end of the connection whose Done is
  // `done`. After a loss (not a Close) it retires the receiver, leaves the
  // state disconnected in `stateAfter` and returns true.
  bool retireLostReceiver(const task::Signal& done, std::string_view stateAfter);
  // Reconnection, on the playback task (reconnect.cpp). Waits for the end of
  // the connection whose Done is `done`; after a loss, installs the next
  // receiver and returns its feed. Nothing on Close or when no connection
  // came back.
  std::optional<Feed> replaceLostReceiver(const task::Signal& done);
  std::shared_ptr<engine::Receiver> reconnectWithBackoff();

  // Read without the lock: nothing but buildReceiver changes it after
  // NewPlayer, and buildReceiver runs on one task at a time (Connect, then
  // the playback task).
  PlayerConfig config_;
  bool capsResolved_ = false;
  std::vector<std::int32_t> deviceSampleRates_;  // empty: the device takes any rate
  const task::Signal ctx_;                       // fired only by Close (and the destructor)

  mutable std::mutex stateMu_;  // guards the six below
  PlayerState state_;
  // Shared with the calls under way on other tasks; whoever takes it out of
  // this slot closes it.
  std::shared_ptr<engine::Receiver> receiver_;
  // "tv-play", for the player's whole connected life; whoever takes it out
  // of this slot joins it.
  task::Task playback_;
  std::shared_ptr<output::Output> output_;
  bool closed_ = false;
  std::int64_t lateDroppedBase_ = 0;  // the sink's count at the stream's start

  // The sink as the engine tasks reach it, for its lead and for buffers
  // played at once, without the state lock: output_, which once set is never
  // replaced and outlives every receiver.
  std::atomic<output::Output*> engineOutput_{nullptr};

  std::mt19937_64 random_;  // the playback task's only
};

}  // namespace tessavox::player
