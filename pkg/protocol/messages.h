#pragma once

// The wire records of the protocol: JSON payloads in both directions, the
// binary audio and artwork frames, and the writers and readers for them.
//
// Optional parts of a record are shared, immutable references: records are
// copied into queues and callbacks by value, and a consumer may keep a part.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/error.h"

namespace tessavox::protocol {

// ---- Outbound records ----

struct DeviceInfo {
  std::string ProductName{};
  std::string Manufacturer{};
  std::string SoftwareVersion{};
};

struct AudioFormat {
  std::string Codec{};
  std::int32_t Channels = 0;
  std::int32_t SampleRate = 0;
  std::int32_t BitDepth = 0;
};

struct PlayerV1Support {
  std::vector<AudioFormat> SupportedFormats{};
  std::int32_t BufferCapacity = 0;
  std::vector<std::string> SupportedCommands{};
  std::vector<std::string> SupportCodecs{};
  std::vector<std::int32_t> SupportChannels{};
  std::vector<std::int32_t> SupportSampleRates{};
  std::vector<std::int32_t> SupportBitDepth{};
};

struct ArtworkChannel {
  std::string Source{};
  std::string Format{};
  std::int32_t MediaWidth = 0;
  std::int32_t MediaHeight = 0;
};

struct ArtworkV1Support {
  std::vector<ArtworkChannel> Channels{};
};

struct VisualizerV1Support {
  std::int32_t BufferCapacity = 0;
};

struct PlayerSupport {
  std::vector<AudioFormat> SupportedFormats{};
  std::int32_t BufferCapacity = 0;
  std::vector<std::string> SupportedCommands{};
};

struct MetadataSupport {
  std::vector<std::string> SupportPictureFormats{};
  std::int32_t MediaWidth = 0;
  std::int32_t MediaHeight = 0;
};

struct ClientHello {
  std::string ClientID{};
  std::string Name{};
  std::int32_t Version = 0;
  std::vector<std::string> SupportedRoles{};
  std::shared_ptr<const protocol::DeviceInfo> DeviceInfo{};
  std::shared_ptr<const protocol::PlayerV1Support> PlayerV1Support{};
  std::shared_ptr<const protocol::ArtworkV1Support> ArtworkV1Support{};
  std::shared_ptr<const protocol::VisualizerV1Support> VisualizerV1Support{};
  std::shared_ptr<const protocol::PlayerSupport> PlayerSupport{};
  std::shared_ptr<const protocol::MetadataSupport> MetadataSupport{};
  std::shared_ptr<const protocol::ArtworkV1Support> ArtworkSupport{};
  std::shared_ptr<const protocol::VisualizerV1Support> VisualizerSupport{};
};

// The player part of "client/state" (not the player service's own state).
struct PlayerState {
  std::string State{};
  std::int32_t Volume = 0;
  bool Muted = false;
  std::int32_t StaticDelayMs = 0;
  std::int32_t RequiredLeadTimeMs = 0;
  std::int32_t MinBufferMs = 0;
};

struct ClientStateMessage {
  bool Available = false;
  std::shared_ptr<const PlayerState> Player{};
};

struct ClientTime {
  std::int64_t ClientTransmitted = 0;
};

struct ClientGoodbye {
  std::string Reason{};
};

// ---- Inbound records ----

struct ServerHello {
  std::string ServerID{};
  std::string Name{};
  std::int32_t Version = 0;
  std::vector<std::string> ActiveRoles{};
  std::string ConnectionReason{};
};

struct ServerTime {
  std::int64_t ClientTransmitted = 0;
  std::int64_t ServerReceived = 0;
  std::int64_t ServerTransmitted = 0;
};

struct StreamStartPlayer {
  std::string Codec{};
  std::int32_t SampleRate = 0;
  std::int32_t Channels = 0;
  std::int32_t BitDepth = 0;
  // Standard Base64 of the codec's header bytes; may be empty.
  std::string CodecHeader{};
};

struct ArtworkStreamChannel {
  std::string Source{};
  std::string Format{};
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

struct StreamStartArtwork {
  std::vector<ArtworkStreamChannel> Channels{};
};

struct StreamStart {
  std::shared_ptr<const StreamStartPlayer> Player{};
  std::shared_ptr<const StreamStartArtwork> Artwork{};
  // Set by the client's reader: the place among the stream's messages (start,
  // clear, end, group update, audio chunk) in which the server sent it.
  std::uint64_t Arrival = 0;
};

struct StreamClear {
  std::vector<std::string> Roles{};
  std::uint64_t Arrival = 0;  // as for StreamStart
};

struct StreamEnd {
  std::vector<std::string> Roles{};
  std::uint64_t Arrival = 0;  // as for StreamStart
};

struct ProgressState {
  std::int32_t TrackProgress = 0;
  std::int32_t TrackDuration = 0;
  std::int32_t PlaybackSpeed = 0;
};

class MetadataState;
base::Status Decode(const nlohmann::json& value, MetadataState& out);

// Now-playing metadata that remembers which keys its object held, so that a
// key sent as null (clear it) can be told from a key left out (keep it).
class MetadataState {
 public:
  std::int64_t Timestamp = 0;
  std::optional<std::string> Title{};
  std::optional<std::string> Artist{};
  std::optional<std::string> AlbumArtist{};
  std::optional<std::string> Album{};
  std::optional<std::string> ArtworkURL{};
  std::optional<std::int32_t> Year{};
  std::optional<std::int32_t> Track{};
  std::shared_ptr<const ProgressState> Progress{};
  std::optional<std::string> Repeat{};
  std::optional<bool> Shuffle{};

  // Reads one JSON object into the record and records its keys. Fails when
  // the text is not a JSON object or a member does not fit.
  base::Status UnmarshalJSON(std::string_view text);
  // Whether the decoded object held the key (spelled exactly so), whatever
  // its value, null included. A record not made by decoding holds every key.
  bool HasField(std::string_view key) const;

 private:
  friend base::Status Decode(const nlohmann::json& value, MetadataState& out);

  // Sorted; null when the record was not decoded.
  std::shared_ptr<const std::vector<std::string>> presentKeys_{};
};

struct ControllerState {
  std::vector<std::string> SupportedCommands{};
  std::int32_t Volume = 0;
  bool Muted = false;
  std::string Repeat{};
  bool Shuffle = false;
};

struct ServerStateMessage {
  std::shared_ptr<const MetadataState> Metadata{};
  std::shared_ptr<const ControllerState> Controller{};
};

struct GroupUpdate {
  std::optional<std::string> PlaybackState{};
  std::optional<std::string> GroupID{};
  std::optional<std::string> GroupName{};
  std::uint64_t Arrival = 0;  // as for StreamStart
};

struct PlayerCommand {
  std::string Command{};
  std::int32_t Volume = 0;
  bool Mute = false;
};

struct ServerCommandMessage {
  std::shared_ptr<const PlayerCommand> Player{};
};

// ---- Binary frames ----

inline constexpr std::uint8_t kAudioChunkFrame = 4;
inline constexpr std::uint8_t kFirstArtworkFrame = 8;  // channel 0
inline constexpr std::uint8_t kLastArtworkFrame = 11;  // channel 3
inline constexpr std::size_t kFrameHeaderSize = 9;

// One binary message split into its fields; Data points into the message.
struct BinaryFrame {
  std::uint8_t Type = 0;
  std::int64_t Timestamp = 0;  // big-endian on the wire
  std::span<const std::uint8_t> Data{};
};

// nullopt when the message is shorter than the 9-byte header.
std::optional<BinaryFrame> ParseBinaryFrame(std::span<const std::uint8_t> message);

// Queued records made from frames; each owns its bytes.
struct AudioChunk {
  std::int64_t Timestamp = 0;  // server microseconds
  std::vector<std::uint8_t> Data{};
  std::uint64_t Arrival = 0;  // as for StreamStart
};

struct ArtworkChunk {
  std::int32_t Channel = 0;  // 0 to 3
  std::int64_t Timestamp = 0;
  std::vector<std::uint8_t> Data{};
};

// ---- Writing ----
// Members in the order of the wire tables, no blanks, "left out when empty"
// members omitted when zero, false, empty or absent.

void AppendJSON(std::string& out, const DeviceInfo& v);
void AppendJSON(std::string& out, const AudioFormat& v);
void AppendJSON(std::string& out, const PlayerV1Support& v);
void AppendJSON(std::string& out, const ArtworkChannel& v);
void AppendJSON(std::string& out, const ArtworkV1Support& v);
void AppendJSON(std::string& out, const VisualizerV1Support& v);
void AppendJSON(std::string& out, const PlayerSupport& v);
void AppendJSON(std::string& out, const MetadataSupport& v);
void AppendJSON(std::string& out, const ClientHello& v);
void AppendJSON(std::string& out, const PlayerState& v);
void AppendJSON(std::string& out, const ClientStateMessage& v);
void AppendJSON(std::string& out, const ClientTime& v);
void AppendJSON(std::string& out, const ClientGoodbye& v);
// A generic value (objects in key order); fails on NaN, infinities, binary.
base::Status AppendJSON(std::string& out, const nlohmann::json& v);

namespace detail {
void AppendEnvelopeStart(std::string& out, std::string_view type);
void AppendEnvelopeEnd(std::string& out);
}  // namespace detail

// The whole text message of one envelope {"type":...,"payload":...} with its
// closing line feed.
template <class Record>
std::string MarshalMessage(std::string_view type, const Record& payload) {
  std::string out;
  detail::AppendEnvelopeStart(out, type);
  AppendJSON(out, payload);
  detail::AppendEnvelopeEnd(out);
  return out;
}
base::Result<std::string> MarshalMessage(std::string_view type, const nlohmann::json& payload);

// ---- Reading ----
// Each reads a generic JSON value into a record by the reading rules: keys
// without regard to letter case (exact match first), unknown keys ignored,
// null leaves a member at zero (an optional one absent), numbers through
// double precision, and a value of the wrong kind (also a fraction or an
// out-of-range number for an integer) fails the whole record.

base::Status Decode(const nlohmann::json& value, ServerHello& out);
base::Status Decode(const nlohmann::json& value, ServerTime& out);
base::Status Decode(const nlohmann::json& value, StreamStartPlayer& out);
base::Status Decode(const nlohmann::json& value, ArtworkStreamChannel& out);
base::Status Decode(const nlohmann::json& value, StreamStartArtwork& out);
base::Status Decode(const nlohmann::json& value, StreamStart& out);
base::Status Decode(const nlohmann::json& value, StreamClear& out);
base::Status Decode(const nlohmann::json& value, StreamEnd& out);
base::Status Decode(const nlohmann::json& value, ProgressState& out);
base::Status Decode(const nlohmann::json& value, ControllerState& out);
base::Status Decode(const nlohmann::json& value, ServerStateMessage& out);
base::Status Decode(const nlohmann::json& value, GroupUpdate& out);
base::Status Decode(const nlohmann::json& value, PlayerCommand& out);
base::Status Decode(const nlohmann::json& value, ServerCommandMessage& out);

}  // namespace tessavox::protocol
