// The receiver's now-playing record: metadata parts held until the server
// clock reaches their timestamp, then merged key by key.

#include <algorithm>
#include <chrono>
#include <utility>

#include "pkg/task/ticker.h"
#include "pkg/tessavox/engine/receiver.h"

namespace tessavox {

namespace {

// Pending parts are looked at only on this period, so a part that comes due between ticks is
// merged up to 100 ms after its timestamp.
constexpr auto kMetadataTick = std::chrono::milliseconds(100);

// A key sent as null clears the field; an absent key leaves it alone.
template <class Field, class Value>
void mergeKey(const protocol::MetadataState& state, std::string_view key, Field& field,
              const std::optional<Value>& value) {
  // The null case stores a value-initialized Value, which is an empty string for text and zero for
  // numbers.
  if (state.HasField(key)) field = value.value_or(Value{});
}

}  // namespace

void Receiver::handleServerState(protocol::Client& client) {
  // Metadata is handled before controller state, so when both arrive in one message and the
  // metadata is merged at once, the controller's repeat and shuffle win.
  consume(client.ServerState, [this](const protocol::ServerStateMessage& message) {
    if (message.Metadata) enqueueMetadata(message.Metadata);
    if (message.Controller) applyController(*message.Controller);
  });
}

void Receiver::applyController(const protocol::ControllerState& controller) {
  std::lock_guard lock(metadataMu_);
  mergedMetadata_.Repeat = controller.Repeat;
  mergedMetadata_.Shuffle = controller.Shuffle;
  // The callback runs while metadataMu_ is held, so enqueue and drain wait until it returns.
  if (config_.OnMetadata) config_.OnMetadata(mergedMetadata_);
}

void Receiver::enqueueMetadata(std::shared_ptr<const protocol::MetadataState> state) {
  std::lock_guard lock(metadataMu_);
  const std::int64_t now = clockNow_();
  // A part without a positive timestamp, or one the server clock has already reached, skips the
  // queue.
  if (state->Timestamp <= 0 || state->Timestamp <= now) {
    applyMetadataLocked(*state);
    return;
  }
  // Ahead of waiting entries with the same timestamp.
  const auto at = std::lower_bound(
      pendingMetadata_.begin(), pendingMetadata_.end(), state->Timestamp,
      [](const auto& waiting, std::int64_t timestamp) { return waiting->Timestamp < timestamp; });
  pendingMetadata_.insert(at, std::move(state));
}

void Receiver::applyMetadataLocked(const protocol::MetadataState& state) {
  Metadata& m = mergedMetadata_;
  mergeKey(state, "title", m.Title, state.Title);
  mergeKey(state, "artist", m.Artist, state.Artist);
  mergeKey(state, "album", m.Album, state.Album);
  mergeKey(state, "album_artist", m.AlbumArtist, state.AlbumArtist);
  mergeKey(state, "artwork_url", m.ArtworkURL, state.ArtworkURL);
  mergeKey(state, "track", m.Track, state.Track);
  mergeKey(state, "year", m.Year, state.Year);
  if (state.HasField("progress")) {
    // Integer division: a TrackDuration of 215900 gives 215, and a progress key sent as null gives
    // 0.
    m.Duration = state.Progress ? state.Progress->TrackDuration / 1000 : 0;
  }
  mergeKey(state, "repeat", m.Repeat, state.Repeat);
  mergeKey(state, "shuffle", m.Shuffle, state.Shuffle);
  if (config_.OnMetadata) config_.OnMetadata(m);
}

void Receiver::metadataApplyLoop() {
  task::Ticker ticker(kMetadataTick);
  while (ticker.Wait(ctx_)) drainPendingMetadata();
  ticker.Stop();
}

void Receiver::drainPendingMetadata() {
  std::lock_guard lock(metadataMu_);
  const std::int64_t now = clockNow_();
  std::size_t applied = 0;
  // The queue is sorted, so due parts form a prefix. With now at 1000 and timestamps 900, 1000 and
  // 1200, the first two are merged and 1200 waits.
  while (applied < pendingMetadata_.size() && pendingMetadata_[applied]->Timestamp <= now) {
    applyMetadataLocked(*pendingMetadata_[applied]);
    ++applied;
  }
  pendingMetadata_.erase(pendingMetadata_.begin(),
                         pendingMetadata_.begin() + static_cast<std::ptrdiff_t>(applied));
}

}  // namespace tessavox
