#pragma once

// The playback engine's side of one server connection: it advertises the
// formats, connects the protocol client, keeps the clock synchronized, follows
// the server's streams and metadata, and hands decoded buffers, at their play
// time, to its output queue. One engine task does all of it; the owner's
// callbacks run on a task of their own, which the engine never waits for.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/audio/types.h"
#include "pkg/base/error.h"
#include "pkg/protocol/client.h"
#include "pkg/sync/clock.h"
#include "pkg/task/chan.h"
#include "pkg/task/select.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"
#include "pkg/tessavox/engine/burst_routine.h"
#include "pkg/tessavox/engine/direct_play.h"
#include "pkg/tessavox/engine/metadata_timeline.h"
#include "pkg/tessavox/engine/owner_mail.h"
#include "pkg/tessavox/engine/receiver_config.h"
#include "pkg/tessavox/engine/stream_follower.h"

namespace tessavox::engine {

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
  // For the consumer of Output, to call once for every buffer it took and is
  // done with: while any is unreported, no buffer goes to PlayNow. May
  // outlive the receiver.
  std::function<void()> AudioConsumed() const {
    if (!directPlay_) return [] {};
    return [direct = directPlay_] { direct->Consumed(); };
  }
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

  // Starts one of the receiver's tasks. An exception that escapes it is
  // reported as an error and ends the receiver, as a lost connection would.
  void go(std::string_view name, std::function<void()> body);
  // The owner's task: commands and what the engine hands over, until the
  // engine has ended.
  void callOwner(protocol::Client& client);
  // The engine task: the stream, the bursts and the metadata as one Select,
  // until the receiver ends or the connection is lost.
  void runEngine(protocol::Client& client);
  void performInitialSync(protocol::Client& client, const task::Signal& cancel);
  void notifyError(const base::Error& err);
  void stopAll();

  const ReceiverConfig config_;
  mutable std::mutex clientMu_;  // guards the pointer, not the client
  std::unique_ptr<protocol::Client> client_;
  const std::shared_ptr<sync::ClockSync> clockSync_;
  const std::shared_ptr<task::Chan<audio::Buffer>> output_;
  const std::shared_ptr<DirectPlay> directPlay_;  // null without PlayNow
  const std::shared_ptr<OwnerCalls> ownerCalls_;
  const std::shared_ptr<OwnerMail> mail_;
  const task::Signal ctx_;
  // Fired once the engine task has ended, or by stopAll when it never ran:
  // the owner's task then delivers what is left and ends.
  const task::Signal engineEnded_;
  bool engineStarted_ = false;  // owner's task only
  const std::string serverAddr_;

  // The engine task's own, but for the follower's CurrentScheduler.
  StreamFollower stream_;
  MetadataTimeline metadata_;
  BurstRoutine bursts_;

  task::Group tasks_;
  bool closed_ = false;  // owner's task only
};

}  // namespace tessavox::engine
