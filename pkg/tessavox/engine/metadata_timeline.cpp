/*
 * Keeps one connection's merged now-playing record without a lock, because its state changes only
 * inside the callbacks of its two Select cases. Server state messages arrive through a Recv case.
 * Controller state and metadata parts that are already due are merged at once, and later parts
 * wait in a deque sorted by timestamp. A second case fires on a grid of kTick steps counted from
 * origin_ and drains whatever has come due. Arm must run before every Wait, since only Arm moves
 * that case's deadline; with nothing waiting, it parks the case at time_point::max.
 */
#include "pkg/tessavox/engine/metadata_timeline.h"

#include <algorithm>
#include <utility>

namespace tessavox::engine {

namespace {

// A key sent as null clears the field; an absent key leaves it alone.
template <class Field, class Value>
void mergeKey(const protocol::MetadataState& state, std::string_view key, Field& field,
              const std::optional<Value>& value) {
  if (state.HasField(key)) field = value.value_or(Value{});
}

}  // namespace

MetadataTimeline::MetadataTimeline(std::function<void(const Metadata&)> onMetadata,
                                   std::function<std::int64_t()> clockNow)
    : onMetadata_(std::move(onMetadata)), clockNow_(std::move(clockNow)) {}

void MetadataTimeline::AddCases(task::Select& sel, protocol::Client& client) {
  sel.Recv(client.ServerState, message_, [this] {
    // std::exchange empties message_ before handling, so the next received message finds the slot
    // free.
    if (message_) handle(*std::exchange(message_, std::nullopt));
  });
  // Starts parked in the far future; Arm gives it a real deadline only while parts wait.
  tickCase_ = sel.Until(task::Clock::time_point::max(), [this] {
    lastTick_ = ticksSinceOrigin();
    drainPendingMetadata();
  });
}

void MetadataTimeline::Arm() {
  // With lastTick_ at 7 the deadline is origin_ plus 800 ms. Because lastTick_ is read from the
  // clock, ticks missed while busy are not replayed.
  tickCase_.SetUntil(pendingMetadata_.empty() ? task::Clock::time_point::max()
                                              : origin_ + (lastTick_ + 1) * kTick);
}

void MetadataTimeline::handle(const protocol::ServerStateMessage& message) {
  if (message.Metadata) enqueueMetadata(message.Metadata);
  if (message.Controller) applyController(*message.Controller);
}

void MetadataTimeline::applyController(const protocol::ControllerState& controller) {
  mergedMetadata_.Repeat = controller.Repeat;
  mergedMetadata_.Shuffle = controller.Shuffle;
  notify();
}

void MetadataTimeline::enqueueMetadata(std::shared_ptr<const protocol::MetadataState> state) {
  if (state->Timestamp <= 0 || state->Timestamp <= clockNow_()) {
    applyMetadata(*state);
    return;
  }
  // Idle until now: the next tick is the grid's first after now.
  if (pendingMetadata_.empty()) lastTick_ = ticksSinceOrigin();
  // Ahead of waiting entries with the same timestamp: the newest applies
  // first.
  const auto at = std::lower_bound(
      pendingMetadata_.begin(), pendingMetadata_.end(), state->Timestamp,
      [](const auto& waiting, std::int64_t timestamp) { return waiting->Timestamp < timestamp; });
  // Drain applies from the front, so an older part with the same timestamp is merged after this
  // one and overrides any keys both parts carry.
  pendingMetadata_.insert(at, std::move(state));
}

void MetadataTimeline::applyMetadata(const protocol::MetadataState& state) {
  Metadata& m = mergedMetadata_;
  mergeKey(state, "title", m.Title, state.Title);
  mergeKey(state, "artist", m.Artist, state.Artist);
  mergeKey(state, "album", m.Album, state.Album);
  mergeKey(state, "album_artist", m.AlbumArtist, state.AlbumArtist);
  mergeKey(state, "artwork_url", m.ArtworkURL, state.ArtworkURL);
  mergeKey(state, "track", m.Track, state.Track);
  mergeKey(state, "year", m.Year, state.Year);
  if (state.HasField("progress")) {
    m.Duration = state.Progress ? state.Progress->TrackDuration / 1000 : 0;
  }
  mergeKey(state, "repeat", m.Repeat, state.Repeat);
  mergeKey(state, "shuffle", m.Shuffle, state.Shuffle);
  notify();
}

void MetadataTimeline::drainPendingMetadata() {
  const std::int64_t now = clockNow_();
  while (!pendingMetadata_.empty() && pendingMetadata_.front()->Timestamp <= now) {
    // Moved out before pop_front so the part stays alive while it is merged.
    const std::shared_ptr<const protocol::MetadataState> due = std::move(pendingMetadata_.front());
    pendingMetadata_.pop_front();
    applyMetadata(*due);
  }
}

std::int64_t MetadataTimeline::ticksSinceOrigin() const {
  // Counts whole ticks: 1.25 s after origin_ gives 12.
  return (task::Clock::now() - origin_) / kTick;
}

void MetadataTimeline::notify() const {
  if (onMetadata_) onMetadata_(mergedMetadata_);
}

}  // namespace tessavox::engine
