// Bursts of time exchanges that feed the receiver's clock synchronizer: the
// exchange with the smallest round-trip time of each burst, once.

#include <chrono>
#include <cstdint>
#include <limits>

#include "pkg/base/local_clock.h"
#include "pkg/base/log.h"
#include "pkg/task/ticker.h"
#include "pkg/tessavox/engine/receiver.h"

namespace tessavox {

namespace {

// Requests per burst; each failed send or timeout also uses up one of them.
constexpr int kBurstSize = 8;
// Time between bursts in clockSyncLoop, counted by its ticker.
constexpr auto kBurstPeriod = std::chrono::seconds(10);
// How long each request waits for its reply, so a burst spends at most 8 × 500 ms = 4 s waiting.
constexpr auto kReplyWait = std::chrono::milliseconds(500);

// Replies come off the network: wrap instead of overflowing.
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction wraps modulo 2^64, and the result is cast back to signed. With a =
  // INT64_MIN and b = 1 the result is INT64_MAX rather than a signed overflow.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

// The stats are logged only when the burst ran to its end; a cancelled burst returns silently.
void Receiver::performInitialSync(protocol::Client& client, const task::Signal& cancel) {
  base::Logf("Performing initial clock synchronization (burst of {})...", kBurstSize);
  runTimeSyncBurst(client, kBurstSize, cancel);
  if (cancel.Fired()) return;
  const auto [rtt, quality] = clockSync_->GetStats();
  base::Logf("Initial clock sync complete: rtt={}us, quality={}", rtt, quality);
}

// Runs until ticker.Wait gives up on ctx_. ctx_ also serves as the burst's cancel signal, so a
// stopping receiver ends a burst mid-way.
void Receiver::clockSyncLoop(protocol::Client& client) {
  task::Ticker ticker(kBurstPeriod);
  while (ticker.Wait(ctx_)) {
    base::NoteWallClockStep();
    runTimeSyncBurst(client, kBurstSize, ctx_);
  }
  ticker.Stop();
}

// Sends n requests one at a time, and each waits for its reply, a timeout, ctx_ or cancel. Either
// signal returns at once without feeding the filter. Otherwise the lowest-RTT exchange is handed
// to clockSync_ once.
void Receiver::runTimeSyncBurst(protocol::Client& client, int n, const task::Signal& cancel) {
  // Late replies of an earlier burst.
  while (client.TimeSyncResp.TryRecv()) {
  }
  struct Exchange {
    std::int64_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  };
  Exchange best;
  std::int64_t bestRTT = std::numeric_limits<std::int64_t>::max();
  int replies = 0;

  std::optional<protocol::ServerTime> reply;
  // A failed send still counts as one of the n.
  for (int i = 1; i <= n; ++i) {
    if (base::Status sent = client.SendTimeSync(base::LocalMicros()); !sent) {
      base::Logf("Burst send {}/{} failed: {}", i, n, sent.error());
      continue;
    }
    task::Select sel;
    const std::size_t stop = sel.On(ctx_);
    const std::size_t cancelled = sel.On(cancel);
    const std::size_t got = sel.Recv(client.TimeSyncResp, reply);
    sel.Until(task::Clock::now() + kReplyWait);
    const std::size_t taken = sel.Wait();
    if (taken == stop || taken == cancelled) return;
    // A taken reply case with no value is treated like a timeout.
    if (taken != got || !reply) {
      base::Logf("Burst sample {}/{} timed out", i, n);
      continue;
    }
    const std::int64_t t4 = base::LocalMicros();
    // Not matched to the request: the reply's own echo is its send time.
    const std::int64_t rtt = wrapSub(wrapSub(t4, reply->ClientTransmitted),
                                     wrapSub(reply->ServerTransmitted, reply->ServerReceived));
    ++replies;
    if (rtt < bestRTT) {
      bestRTT = rtt;
      best = {reply->ClientTransmitted, reply->ServerReceived, reply->ServerTransmitted, t4};
    }
    // Emptied so that the next Recv fills a fresh slot and a stale reply cannot be read twice.
    reply.reset();
  }
  // Only the best exchange of the burst reaches ProcessSyncResponse; the other replies are only
  // counted.
  if (replies > 0) {
    clockSync_->ProcessSyncResponse(best.t1, best.t2, best.t3, best.t4);
  } else {
    base::LogLine("Burst produced 0 valid samples; filter not updated");
  }
}

}  // namespace tessavox
