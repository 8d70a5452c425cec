#pragma once

// The playback engine's side of one server connection: it advertises the
// formats, connects the protocol client, keeps the clock synchronized, follows
// the server's streams and metadata, and hands decoded buffers, at their play
// time, to its output queue.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/audio/decode/decoder.h"
#include "pkg/audio/types.h"
#include "pkg/base/error.h"
#include "pkg/base/log_limit.h"
#include "pkg/protocol/client.h"
#include "pkg/protocol/messages.h"
#include "pkg/sync/clock.h"
#include "pkg/task/chan.h"
#include "pkg/task/select.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"
#include "pkg/tessavox/engine/metadata.h"
#include "pkg/tessavox/engine/scheduler.h"

namespace tessavox {

struct DeviceInfo {
  std::string ProductName{};
  std::string Manufacturer{};
  std::string SoftwareVersion{};
};

using DecoderFactory =
    std::function<base::Result<std::unique_ptr<decode::Decoder>>(const audio::Format&)>;

// The settings and callbacks of one receiver. Callbacks run on the
// receiver's tasks; none may destroy the receiver.
struct ReceiverConfig {
  std::string ServerAddr{};  // host:port; required
  std::string PlayerName{};
  std::int32_t BufferMs = 0;  // 0 selects 500
  std::int32_t StaticDelayMs = 0;
  std::string PreferredCodec{};
  std::int32_t BufferCapacity = 0;  // bytes; 0 selects 1048576
  std::int32_t MaxSampleRate = 0;   // 0 or less: no cap
  std::int32_t MaxBitDepth = 0;     // 0 or less: no cap
  std::string ClientID{};           // required by Connect
  tessavox::DeviceInfo DeviceInfo{};
  // The specific rates the probed device opens; empty: any below the cap.
  std::vector<std::int32_t> DeviceSampleRates{};
  // How long before its play time a buffer has to reach the output; called
  // on the scheduler's tick. Empty: no lead.
  tessavox::OutputLead OutputLead{};
  // Replaces the built-in choice of decoder by codec.
  tessavox::DecoderFactory DecoderFactory{};
  // Called with metadataMu held: must not call back into the receiver.
  std::function<void(const Metadata&)> OnMetadata{};
  std::function<void(const audio::Format&)> OnStreamStart{};
  std::function<void()> OnStreamEnd{};
  // Several tasks may call it at once.
  std::function<void(const base::Error&)> OnError{};
  std::function<void(const protocol::PlayerCommand&)> OnCommand{};
};

// Counters of the current stream's scheduler and the clock's figures.
struct ReceiverStats {
  std::int64_t Received = 0;
  std::int64_t Played = 0;
  std::int64_t Dropped = 0;
  std::int32_t BufferDepth = 0;  // ms
  std::int64_t SyncRTT = 0;      // µs
  sync::Quality SyncQuality{};
};

class Receiver;

// Applies the defaults; fails only for an empty ServerAddr. Does not connect.
base::Result<std::unique_ptr<Receiver>> NewReceiver(ReceiverConfig config);

class Receiver {
 public:
  // Ends and joins every task, like Close without the goodbye. Never destroy
  // a receiver from one of its callbacks.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Once. On success the receiver's tasks run until Done fires. Dial,
  // handshake and the initial burst give up as soon as `cancel` fires, and
  // Connect then fails.
  base::Status Connect(const task::Signal& cancel = {});
  ReceiverStats Stats() const;
  // Fires when the connection is lost or Close runs.
  task::Signal Done() const { return ctx_; }
  // Decoded buffers at their play time; finished by Close.
  std::shared_ptr<task::Chan<audio::Buffer>> Output() const { return output_; }
  // Once, and never from one of its callbacks. Says goodbye, ends the
  // connection and every task, then finishes the output queue. Always
  // succeeds.
  base::Status Close();
  // The protocol client of this connection; null until Connect creates it,
  // then valid as long as the receiver.
  protocol::Client* client() const;

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiver(ReceiverConfig config);
  explicit Receiver(ReceiverConfig config);

  struct StreamTasks {
    task::Task tick;
  };

  // Runs handle on each value of ch until the receiver's signal fires.
  template <class T, class Handle>
  void consume(task::Chan<T>& ch, Handle handle);

  // Starts one of the receiver's tasks. An exception that escapes it is
  // reported as an error and ends the receiver, as a lost connection would.
  void go(std::string_view name, std::function<void()> body);
  void forwardCommands(protocol::Client& client);
  void watchConnection(protocol::Client& client);
  void notifyError(const base::Error& err);
  std::shared_ptr<Scheduler> currentScheduler() const;
  void stopAll();

  // Stream lifecycle. One task takes stream starts, chunks, clears, ends
  // and group updates and acts on them in the order the server sent them,
  // however far it lags behind.
  void followStream(protocol::Client& client);
  void handleStreamStart(const protocol::StreamStart& start, StreamTasks& running);
  void handleAudioChunk(const protocol::AudioChunk& chunk);
  void handleStreamClear(const protocol::StreamClear& clear);
  void handleStreamEnd(const protocol::StreamEnd& end);
  void handleGroupUpdate(const protocol::GroupUpdate& update);
  static base::Result<std::unique_ptr<decode::Decoder>> defaultDecoder(const audio::Format& format);

  // Timed metadata.
  void handleServerState(protocol::Client& client);
  void applyController(const protocol::ControllerState& controller);
  void enqueueMetadata(std::shared_ptr<const protocol::MetadataState> state);
  void applyMetadataLocked(const protocol::MetadataState& state);
  void metadataApplyLoop();
  void drainPendingMetadata();

  // Clock-synchronization bursts.
  void performInitialSync(protocol::Client& client, const task::Signal& cancel);
  void clockSyncLoop(protocol::Client& client);
  // Abandoned when the receiver's signal or `cancel` fires.
  void runTimeSyncBurst(protocol::Client& client, int n, const task::Signal& cancel);

  const ReceiverConfig config_;
  mutable std::mutex clientMu_;  // guards the pointer, not the client
  std::unique_ptr<protocol::Client> client_;
  const std::shared_ptr<sync::ClockSync> clockSync_;

  mutable std::mutex streamMu_;  // guards the three stream fields below
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<decode::Decoder> decoder_;
  std::shared_ptr<const audio::Format> format_;

  const std::shared_ptr<task::Chan<audio::Buffer>> output_;
  const task::Signal ctx_;
  const std::string serverAddr_;

  std::mutex metadataMu_;  // guards the two below; held while OnMetadata runs
  Metadata mergedMetadata_;
  std::deque<std::shared_ptr<const protocol::MetadataState>> pendingMetadata_;
  const std::function<std::int64_t()> clockNow_;

  // A damaged stream can fail every chunk: one report a second at most.
  base::LogLimit decodeErrors_;

  task::Group tasks_;
  bool closed_ = false;  // owner's task only
};

template <class T, class Handle>
void Receiver::consume(task::Chan<T>& ch, Handle handle) {
  // One set of cases for the task's whole life.
  task::Select sel;
  std::optional<T> value;
  const std::size_t stop = sel.On(ctx_);
  sel.Recv(ch, value);
  while (sel.Wait() != stop && value) {
    handle(std::move(*value));
    value.reset();
  }
}

}  // namespace tessavox
