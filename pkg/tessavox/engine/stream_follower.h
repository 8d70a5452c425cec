#pragma once

// Follows the server's audio stream: starts, chunks (decoded as they come),
// clears, ends and group updates, acted on in the order the server sent them
// however far the follower lags behind, and the current stream's scheduler.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
#include "pkg/tessavox/engine/owner_mail.h"
#include "pkg/tessavox/engine/receiver_config.h"
#include "pkg/tessavox/engine/scheduler.h"

namespace tessavox::engine {

// Calls to the owner that may block (opening a device), run on a task of
// their own so that the engine's other work goes on meanwhile.
using OwnerCall = std::move_only_function<void()>;
using OwnerCalls = task::Chan<OwnerCall>;

class StreamFollower {
 public:
  // Released buffers go to output; OnStreamStart runs through ownerCalls,
  // the other callbacks through mail. ended fires when the receiver ends: a
  // stream whose start completes after it is not set up.
  StreamFollower(const ReceiverConfig& config, std::shared_ptr<sync::ClockSync> clockSync,
                 std::shared_ptr<task::Chan<audio::Buffer>> output,
                 std::shared_ptr<DirectPlay> directPlay, std::shared_ptr<OwnerCalls> ownerCalls,
                 std::shared_ptr<OwnerMail> mail, task::Signal ended);
  // As Stop.
  ~StreamFollower();
  StreamFollower(const StreamFollower&) = delete;
  StreamFollower& operator=(const StreamFollower&) = delete;

  // The stream queues and the scheduler's tick as cases of the owner's
  // Select that serve themselves; the owner's task then calls everything
  // below but CurrentScheduler.
  void AddCases(task::Select& sel, protocol::Client& client);
  // Before each Wait.
  void Arm();
  // Ends the current stream: its scheduler stops and its decoder closes.
  void Stop();
  // The current or last stream's; null before the first. Safe from any task.
  std::shared_ptr<Scheduler> CurrentScheduler() const;

  static base::Result<std::unique_ptr<decode::Decoder>> defaultDecoder(const audio::Format& format);

 private:
  // One message of the oldest held, in the order the server sent them.
  void handleOldest();
  // Prepares the new stream and lets the owner know; until the owner is
  // done, the old stream plays on and no later message is taken.
  void handleStreamStart(const protocol::StreamStart& start);
  // Replaces the old stream by the prepared one.
  void finishStreamStart();
  void handleAudioChunk(const protocol::AudioChunk& chunk);
  void handleStreamClear(const protocol::StreamClear& clear);
  void handleStreamEnd(const protocol::StreamEnd& end);
  void handleGroupUpdate(const protocol::GroupUpdate& update);
  // Fills the empty heads from their queues until a pass finds nothing new.
  void fillHeads();
  bool headsEmpty() const;

  const ReceiverConfig& config_;
  const std::shared_ptr<sync::ClockSync> clockSync_;
  const std::shared_ptr<task::Chan<audio::Buffer>> output_;
  const std::shared_ptr<DirectPlay> directPlay_;  // may be null
  const std::shared_ptr<OwnerCalls> ownerCalls_;
  const std::shared_ptr<OwnerMail> mail_;
  const task::Signal ended_;

  mutable std::mutex streamMu_;  // guards scheduler_ for CurrentScheduler
  std::shared_ptr<Scheduler> scheduler_;
  std::unique_ptr<decode::Decoder> decoder_;  // null once stopped
  std::optional<audio::Format> format_;       // without its codec header
  // The stream whose start the owner is told of, and the owner's answer.
  std::unique_ptr<decode::Decoder> startingDecoder_;
  std::optional<audio::Format> startingFormat_;
  task::Chan<char> started_{1};
  std::optional<char> startedToken_;

  // The message waiting at the head of each stream queue. The reader queues
  // every message before it reads the next, so once every empty queue has
  // been seen empty after the others' heads were taken, the smallest stamp
  // among the heads is the oldest message of all.
  std::optional<protocol::StreamStart> start_;
  std::optional<protocol::AudioChunk> chunk_;
  std::optional<protocol::StreamClear> clear_;
  std::optional<protocol::StreamEnd> end_;
  std::optional<protocol::GroupUpdate> group_;

  protocol::Client* client_ = nullptr;
  std::optional<SchedulerCases> schedulerCases_;
  // A receive for each stream queue, then the held work: any of them
  // handles the oldest message.
  task::Select::Case startCase_;
  task::Select::Case chunkCase_;
  task::Select::Case clearCase_;
  task::Select::Case endCase_;
  task::Select::Case groupCase_;
  task::Select::Case workCase_;
  task::Select::Case startedCase_;

  // A damaged stream can fail every chunk: one report a second at most.
  base::LogLimit decodeErrors_;
  base::LogLimit oversizeChunks_;
};

}  // namespace tessavox::engine
