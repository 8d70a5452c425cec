/*
 * Runs time-sync bursts as a state machine driven by Select callbacks instead of blocking waits.
 * begin drains stale replies, resets the burst's state and calls sendNext. sendNext sends until a
 * send succeeds and sets the reply deadline. The reply case (takeReply, onReply) and the timeout
 * case (onTimeout) each call sendNext again, until kBurstSize requests are used. Then finish
 * passes the lowest-RTT exchange to clockSync_ once. RunInitial drives one burst in its own
 * Select. AddCases puts the ticker, reply and timeout cases into the owner's Select, and Arm must
 * run before every Wait so that those cases follow active_.
 */
#include "pkg/tessavox/engine/burst_routine.h"

#include <limits>
#include <utility>

#include "pkg/base/local_clock.h"
#include "pkg/base/log.h"

namespace tessavox::engine {

namespace {

// Replies come off the network: wrap instead of overflowing.
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

BurstRoutine::BurstRoutine(std::shared_ptr<sync::ClockSync> clockSync)
    : clockSync_(std::move(clockSync)) {}

void BurstRoutine::RunInitial(protocol::Client& client, const task::Signal& stop,
                              const task::Signal& cancel) {
  task::Select sel;
  const task::Select::Case stopped = sel.On(stop);
  const task::Select::Case cancelled = sel.On(cancel);
  // The callbacks do the work: a taken reply or timeout advances the burst inside Wait.
  sel.Recv(client.TimeSyncResp, reply_, [this] { takeReply(); });
  const task::Select::Case timeout =
      sel.Until(task::Clock::time_point::max(), [this] { onTimeout(); });
  // If all eight sends fail, begin already finishes the burst, active_ is false, and the loop
  // below never runs.
  begin(client);
  while (active_) {
    // The deadline moves with each request, so the timeout case is reset before every Wait.
    timeout.SetUntil(replyDeadline_);
    const task::Select::Case taken = sel.Wait();
    if (taken == stopped || taken == cancelled) abandon();
  }
}

void BurstRoutine::AddCases(task::Select& sel, protocol::Client& client) {
  client_ = &client;
  ticker_.emplace(kBurstPeriod);
  // Each tick starts a new burst on the client saved here; Arm keeps this case disabled while a
  // burst is active.
  tickCase_ = sel.Tick(*ticker_, [this] {
    base::NoteWallClockStep();
    begin(*client_);
  });
  replyCase_ = sel.Recv(client.TimeSyncResp, reply_, [this] { takeReply(); });
  timeoutCase_ = sel.Until(task::Clock::time_point::max(), [this] { onTimeout(); });
}

void BurstRoutine::Arm() {
  // A tick that falls due during a burst waits for its end, as one ticker
  // waited on between bursts would hold it.
  tickCase_.Enable(!active_);
  replyCase_.Enable(active_);
  // Outside a burst the timeout is pushed to time_point::max so that it never fires.
  timeoutCase_.SetUntil(active_ ? replyDeadline_ : task::Clock::time_point::max());
}

void BurstRoutine::takeReply() {
  if (reply_) {
    // std::exchange leaves reply_ empty, so the next Recv has an empty slot to fill.
    onReply(*std::exchange(reply_, std::nullopt));
  } else {
    onTimeout();
  }
}

void BurstRoutine::begin(protocol::Client& client) {
  client_ = &client;
  // Drops replies that arrived after the previous burst ended, so they cannot count toward this
  // burst.
  while (client.TimeSyncResp.TryRecv()) {
  }
  active_ = true;
  sent_ = 0;
  replies_ = 0;
  bestRTT_ = std::numeric_limits<std::int64_t>::max();
  best_ = {};
  sendNext();
}

void BurstRoutine::sendNext() {
  while (sent_ < kBurstSize) {
    // Incremented before the send, so the logged numbers run from 1 to 8. If all eight fail, the
    // loop ends and finish logs that there were no samples.
    ++sent_;
    if (base::Status sent = client_->SendTimeSync(base::LocalMicros()); !sent) {
      if (client_->Done().Fired()) {
        // Closed under the burst: it ends as a cancelled one does, quietly.
        abandon();
        return;
      }
      base::Logf("Burst send {}/{} failed: {}", sent_, kBurstSize, sent.error());
      continue;
    }
    // Only a successful send sets a deadline and waits; a failed one moves straight on to the next
    // request.
    replyDeadline_ = task::Clock::now() + kReplyWait;
    return;
  }
  finish();
}

void BurstRoutine::onReply(const protocol::ServerTime& reply) {
  const std::int64_t t4 = base::LocalMicros();
  // Not matched to the request: the reply's own echo is its send time.
  const std::int64_t rtt = wrapSub(wrapSub(t4, reply.ClientTransmitted),
                                   wrapSub(reply.ServerTransmitted, reply.ServerReceived));
  // replies_ counts every reply. Only a lower RTT than all earlier ones replaces best_.
  ++replies_;
  if (rtt < bestRTT_) {
    bestRTT_ = rtt;
    best_ = {reply.ClientTransmitted, reply.ServerReceived, reply.ServerTransmitted, t4};
  }
  sendNext();
}

void BurstRoutine::onTimeout() {
  base::Logf("Burst sample {}/{} timed out", sent_, kBurstSize);
  // Moves on to the next request without retrying this one.
  sendNext();
}

void BurstRoutine::abandon() {
  active_ = false;
  // Resetting the deadline means the timeout set from it in RunInitial or Arm does not fire after
  // the burst.
  replyDeadline_ = task::Clock::time_point::max();
}

void BurstRoutine::finish() {
  // The burst is marked inactive before the filter is fed; a burst with no replies changes nothing
  // but logs.
  abandon();
  if (replies_ > 0) {
    clockSync_->ProcessSyncResponse(best_.t1, best_.t2, best_.t3, best_.t4);
  } else {
    base::LogLine("Burst produced 0 valid samples; filter not updated");
  }
}

}  // namespace tessavox::engine
