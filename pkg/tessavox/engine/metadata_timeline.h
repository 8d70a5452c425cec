#pragma once

// The connection's now-playing record: metadata parts held until the server
// clock reaches their timestamp, then merged key by key.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/protocol/client.h"
#include "pkg/protocol/messages.h"
#include "pkg/task/select.h"
#include "pkg/tessavox/engine/metadata.h"

namespace tessavox::engine {

class MetadataTimeline {
 public:
  // Parts that wait are looked at on a grid of this period.
  static constexpr auto kTick = std::chrono::milliseconds(100);

  // onMetadata, when set, is told the merged record after each change;
  // clockNow is the server clock in microseconds.
  MetadataTimeline(std::function<void(const Metadata&)> onMetadata,
                   std::function<std::int64_t()> clockNow);
  MetadataTimeline(const MetadataTimeline&) = delete;
  MetadataTimeline& operator=(const MetadataTimeline&) = delete;

  // The server's state messages and the next tick as cases of the owner's
  // Select that serve themselves; the tick is on only while a part waits.
  void AddCases(task::Select& sel, protocol::Client& client);
  // Before each Wait.
  void Arm();

 private:
  void handle(const protocol::ServerStateMessage& message);
  void applyController(const protocol::ControllerState& controller);
  void enqueueMetadata(std::shared_ptr<const protocol::MetadataState> state);
  void applyMetadata(const protocol::MetadataState& state);
  void drainPendingMetadata();
  void notify() const;
  std::int64_t ticksSinceOrigin() const;

  const std::function<void(const Metadata&)> onMetadata_;
  const std::function<std::int64_t()> clockNow_;
  Metadata mergedMetadata_;
  // By timestamp; of equal timestamps the newest first.
  std::deque<std::shared_ptr<const protocol::MetadataState>> pendingMetadata_;

  std::optional<protocol::ServerStateMessage> message_;
  task::Select::Case tickCase_;
  // The grid of ticks, and the last one passed while parts waited.
  const task::Clock::time_point origin_ = task::Clock::now();
  std::int64_t lastTick_ = 0;
};

}  // namespace tessavox::engine
