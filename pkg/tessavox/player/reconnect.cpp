// Reconnection, on the player's playback task: when the current receiver's
// connection is lost, it connects a new one with backoff and jitter.

#include "pkg/tessavox/player/reconnect.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/task/select.h"
#include "pkg/tessavox/player/player.h"

namespace tessavox::player {

namespace {

// Cut toward zero; beyond the range of a duration it saturates instead of
// being undefined.
std::chrono::nanoseconds toNanos(double ns) {
  constexpr double kMax = 9223372036854775807.0;  // rounds up to 2^63
  if (!(ns < kMax)) return std::chrono::nanoseconds::max();
  if (!(ns > -kMax)) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay, double factor,
                                std::mt19937_64& source) {
  if (delay <= std::chrono::nanoseconds::zero()) return delay;
  // The top 53 bits as a fraction: exactly uniform over [0, 1), never 1.
  const double r = static_cast<double>(source() >> 11) * 0x1.0p-53;
  return toNanos(static_cast<double>(delay.count()) * (1 + (2 * r - 1) * factor));
}

std::chrono::nanoseconds nextDelay(std::chrono::nanoseconds delay, double multiplier,
                                   std::chrono::nanoseconds maxDelay) {
  const double grown = static_cast<double>(delay.count()) * multiplier;
  // Also takes a multiplier that is not a number to the ceiling.
  if (!(grown < static_cast<double>(maxDelay.count()))) return maxDelay;
  return toNanos(grown);
}

bool Player::retireLostReceiver(const task::Signal& done, std::string_view stateAfter) {
  // Playback may have stopped before the connection did (a finished queue,
  // a failure): the loss is what counts.
  task::Select sel;
  const task::Select::Case stop = sel.On(ctx_);
  sel.On(done);
  // A Close, which also ends the receiver, is never a lost connection.
  if (sel.Wait() == stop || ctx_.Fired()) return false;

  std::shared_ptr<engine::Receiver> lost;
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return false;
    lost = std::move(receiver_);
    state_.Connected = false;
    state_.State = stateAfter;
  }
  notifyStateChange();
  // Its tasks have ended with the connection; this joins them and lets the
  // client's threads go.
  retire(std::move(lost));
  return true;
}

std::optional<Player::Feed> Player::replaceLostReceiver(const task::Signal& done) {
  if (!retireLostReceiver(done, "reconnecting")) return std::nullopt;
  std::shared_ptr<engine::Receiver> next = reconnectWithBackoff();
  if (!next) return std::nullopt;
  const Feed feed = feedOf(*next);
  if (!install(std::move(next))) return std::nullopt;
  notifyStateChange();
  return feed;
}

std::shared_ptr<engine::Receiver> Player::reconnectWithBackoff() {
  const ReconnectConfig settings = config_.Reconnect;
  std::chrono::nanoseconds delay = settings.InitialDelay;
  for (std::int32_t attempt = 1; settings.MaxAttempts <= 0 || attempt <= settings.MaxAttempts;
       ++attempt) {
    const std::chrono::nanoseconds wait = jitter(delay, kReconnectJitter, random_);
    base::Logf("Reconnect attempt {} in {}", attempt, base::FormatDuration(wait));
    if (ctx_.WaitFor(wait)) return nullptr;

    std::string addr = config_.ServerAddr;
    if (settings.Rediscover) {
      base::Result<std::string> found = base::Fail("no answer");
      if (base::Status ran = guarded([&] { found = settings.Rediscover(ctx_); }); !ran) {
        found = std::unexpected(ran.error());
      }
      if (!found) {
        base::Logf("Reconnect: rediscover failed: {} (using last known addr {})", found.error(),
                   config_.ServerAddr);
      } else if (!found->empty()) {
        addr = std::move(*found);
      }
    }

    base::Result<std::shared_ptr<engine::Receiver>> made = base::Fail("no receiver");
    base::Status connected;
    if (base::Status ran = guarded([&] {
          made = buildReceiver(addr);
          // Close gives up on an attempt under way at once.
          connected = made ? (*made)->Connect(ctx_) : base::Status(std::unexpected(made.error()));
        });
        !ran) {
      connected = ran;
    }
    if (!connected && ctx_.Fired()) return nullptr;
    if (connected) {
      base::Logf("Reconnect: connected to {} on attempt {}", addr, attempt);
      return std::move(*made);
    }
    base::Logf("Reconnect attempt {} to {} failed: {}", attempt, addr, connected.error());
    delay = nextDelay(delay, settings.Multiplier, settings.MaxDelay);
  }
  notifyError(
      base::Error(fmt::format("reconnect: gave up after {} attempts", settings.MaxAttempts)));
  return nullptr;
}

}  // namespace tessavox::player
