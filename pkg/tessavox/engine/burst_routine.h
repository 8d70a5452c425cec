#pragma once

// Bursts of time exchanges that feed the clock synchronizer: of each burst,
// the exchange with the smallest round-trip time, once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/protocol/client.h"
#include "pkg/sync/clock.h"
#include "pkg/task/select.h"
#include "pkg/task/signal.h"
#include "pkg/task/ticker.h"

namespace tessavox::engine {

class BurstRoutine {
 public:
  static constexpr int kBurstSize = 8;
  static constexpr auto kBurstPeriod = std::chrono::seconds(10);
  static constexpr auto kReplyWait = std::chrono::milliseconds(500);

  explicit BurstRoutine(std::shared_ptr<sync::ClockSync> clockSync);
  BurstRoutine(const BurstRoutine&) = delete;
  BurstRoutine& operator=(const BurstRoutine&) = delete;

  // One burst on the calling task; abandoned when stop or cancel fires.
  void RunInitial(protocol::Client& client, const task::Signal& stop, const task::Signal& cancel);

  // A burst every kBurstPeriod from here on, as cases of the owner's Select
  // that serve themselves: a reply is awaited without holding up the
  // owner's other cases.
  void AddCases(task::Select& sel, protocol::Client& client);
  // Before each Wait.
  void Arm();

 private:
  struct Exchange {
    std::int64_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  };

  // Forgets late replies of an earlier burst, then sends the first request.
  void begin(protocol::Client& client);
  // Sends the next request; a failed send is counted as sent. Finishes the
  // burst after the last, and abandons it once the connection is closed.
  void sendNext();
  // The reply case taken: a reply, or a closed queue, as a reply that never
  // came.
  void takeReply();
  void onReply(const protocol::ServerTime& reply);
  void onTimeout();
  void finish();
  // Ends the burst without touching the filter.
  void abandon();

  const std::shared_ptr<sync::ClockSync> clockSync_;
  protocol::Client* client_ = nullptr;  // of the burst under way

  // The burst under way.
  bool active_ = false;
  int sent_ = 0;  // requests sent so far, failed sends included
  int replies_ = 0;
  std::int64_t bestRTT_ = 0;
  Exchange best_;
  task::Clock::time_point replyDeadline_ = task::Clock::time_point::max();
  std::optional<protocol::ServerTime> reply_;

  // The owner's cases.
  std::optional<task::Ticker> ticker_;
  task::Select::Case tickCase_;
  task::Select::Case replyCase_;
  task::Select::Case timeoutCase_;
};

}  // namespace tessavox::engine
