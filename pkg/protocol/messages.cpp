/*
 * Converts protocol records to and from JSON. For output, each struct has a members overload that
 * lists its fields in wire order, and the generic write wraps that list in braces; helpers choose
 * whether a member is always written, omitted when empty, or omitted when its shared part is null.
 * The envelope helpers open the wrapper object with one writer, the payload is appended by a
 * second writer, and the wrapper is then closed by hand. The Decode overloads give
 * json::ReadObject a key table and a callback indexed by position in that table. ParseBinaryFrame
 * splits a binary message into its header fields and a view of the remaining bytes.
 */
#include "pkg/protocol/messages.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "pkg/protocol/json_reader.h"
#include "pkg/protocol/json_writer.h"

namespace tessavox::protocol {
namespace {

// ---- Writing helpers ----

void write(JSONWriter& w, const std::string& v) { w.String(v); }
// A plain overload beats the Record template on an exact match, so only structs reach that
// template; int32_t widens to Int's int64_t without loss.
void write(JSONWriter& w, std::int32_t v) { w.Int(v); }
void write(JSONWriter& w, std::int64_t v) { w.Int(v); }
void write(JSONWriter& w, bool v) { w.Bool(v); }

// Declared ahead so the vector overload and member can call it for record elements; it is defined
// below, after every members overload.
template <class Record>
void write(JSONWriter& w, const Record& v);

template <class T>
void write(JSONWriter& w, const std::vector<T>& items) {
  // Each element is written with whichever write overload matches T, so a vector of AudioFormat
  // becomes an array of objects.
  w.BeginArray();
  for (const T& item : items) write(w, item);
  w.EndArray();
}

template <class T>
void member(JSONWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  write(w, v);
}

// Empty means false for bool, zero for integers, and otherwise .empty(), so any other T must
// provide empty().
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

// "left out when empty"
template <class T>
void memberOmitEmpty(JSONWriter& w, std::string_view key, const T& v) {
  // For example, a PlayerState with Volume 0 writes no "volume" key at all, while Muted false is
  // still written because it goes through member.
  if (!isEmpty(v)) member(w, key, v);
}

// An optional part: written when present.
template <class T>
void memberIfPresent(JSONWriter& w, std::string_view key, const std::shared_ptr<const T>& v) {
  // A null pointer leaves out both the key and the value; a set pointer is written through the
  // overloads for its pointee.
  if (v) member(w, key, *v);
}

void members(JSONWriter& w, const DeviceInfo& v) {
  member(w, "product_name", v.ProductName);
  member(w, "manufacturer", v.Manufacturer);
  member(w, "software_version", v.SoftwareVersion);
}

void members(JSONWriter& w, const AudioFormat& v) {
  member(w, "codec", v.Codec);
  member(w, "channels", v.Channels);
  member(w, "sample_rate", v.SampleRate);
  member(w, "bit_depth", v.BitDepth);
}

void members(JSONWriter& w, const PlayerV1Support& v) {
  // The first three members are written even when they are empty or zero; the four lists after
  // them appear only when nonempty.
  member(w, "supported_formats", v.SupportedFormats);
  member(w, "buffer_capacity", v.BufferCapacity);
  member(w, "supported_commands", v.SupportedCommands);
  memberOmitEmpty(w, "support_codecs", v.SupportCodecs);
  memberOmitEmpty(w, "support_channels", v.SupportChannels);
  memberOmitEmpty(w, "support_sample_rates", v.SupportSampleRates);
  memberOmitEmpty(w, "support_bit_depth", v.SupportBitDepth);
}

void members(JSONWriter& w, const ArtworkChannel& v) {
  member(w, "source", v.Source);
  member(w, "format", v.Format);
  member(w, "media_width", v.MediaWidth);
  member(w, "media_height", v.MediaHeight);
}

void members(JSONWriter& w, const ArtworkV1Support& v) { member(w, "channels", v.Channels); }

void members(JSONWriter& w, const VisualizerV1Support& v) {
  member(w, "buffer_capacity", v.BufferCapacity);
}

void members(JSONWriter& w, const PlayerSupport& v) {
  // Unlike in PlayerV1Support, all three members here are omitted when empty.
  memberOmitEmpty(w, "supported_formats", v.SupportedFormats);
  memberOmitEmpty(w, "buffer_capacity", v.BufferCapacity);
  memberOmitEmpty(w, "supported_commands", v.SupportedCommands);
}

void members(JSONWriter& w, const MetadataSupport& v) {
  member(w, "support_picture_formats", v.SupportPictureFormats);
  memberOmitEmpty(w, "media_width", v.MediaWidth);
  memberOmitEmpty(w, "media_height", v.MediaHeight);
}

void members(JSONWriter& w, const ClientHello& v) {
  member(w, "client_id", v.ClientID);
  member(w, "name", v.Name);
  member(w, "version", v.Version);
  member(w, "supported_roles", v.SupportedRoles);
  // Optional parts follow the fixed members in this order; ArtworkSupport and VisualizerSupport
  // reuse the v1 struct types and so serialize exactly like the @v1 members.
  memberIfPresent(w, "device_info", v.DeviceInfo);
  memberIfPresent(w, "player@v1_support", v.PlayerV1Support);
  memberIfPresent(w, "artwork@v1_support", v.ArtworkV1Support);
  memberIfPresent(w, "visualizer@v1_support", v.VisualizerV1Support);
  memberIfPresent(w, "player_support", v.PlayerSupport);
  memberIfPresent(w, "metadata_support", v.MetadataSupport);
  memberIfPresent(w, "artwork_support", v.ArtworkSupport);
  memberIfPresent(w, "visualizer_support", v.VisualizerSupport);
}

void members(JSONWriter& w, const PlayerState& v) {
  member(w, "state", v.State);
  memberOmitEmpty(w, "volume", v.Volume);
  member(w, "muted", v.Muted);
  member(w, "static_delay_ms", v.StaticDelayMs);
  member(w, "required_lead_time_ms", v.RequiredLeadTimeMs);
  member(w, "min_buffer_ms", v.MinBufferMs);
}

void members(JSONWriter& w, const ClientStateMessage& v) {
  member(w, "available", v.Available);
  memberIfPresent(w, "player", v.Player);
}

void members(JSONWriter& w, const ClientTime& v) {
  member(w, "client_transmitted", v.ClientTransmitted);
}

void members(JSONWriter& w, const ClientGoodbye& v) { member(w, "reason", v.Reason); }

template <class Record>
void write(JSONWriter& w, const Record& v) {
  // EndObject marks the record as a finished value, so a sibling written after it by the same
  // writer gets its comma.
  w.BeginObject();
  members(w, v);
  w.EndObject();
}

template <class Record>
void appendRecord(std::string& out, const Record& v) {
  // A new writer starts with no comma pending, so it adds no separator to text already in out;
  // placing the record correctly is up to the caller.
  JSONWriter w(out);
  write(w, v);
}

}  // namespace

void AppendJSON(std::string& out, const DeviceInfo& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const AudioFormat& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const PlayerV1Support& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const ArtworkChannel& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const ArtworkV1Support& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const VisualizerV1Support& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const PlayerSupport& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const MetadataSupport& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const ClientHello& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const PlayerState& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const ClientStateMessage& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const ClientTime& v) { appendRecord(out, v); }
void AppendJSON(std::string& out, const ClientGoodbye& v) { appendRecord(out, v); }

// On failure out keeps whatever was appended before the unsupported value.
base::Status AppendJSON(std::string& out, const nlohmann::json& v) {
  JSONWriter w(out);
  return w.Value(v);
}

namespace detail {

// Stops right after "payload":; Key leaves no comma pending, so the separate writer that appends
// the payload writes it directly.
void AppendEnvelopeStart(std::string& out, std::string_view type) {
  JSONWriter w(out);
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("payload");
}

// Closed by hand because the opening writer is gone; the line feed ends the text message. Type "x"
// with ClientTime{5} gives {"type":"x","payload":{"client_transmitted":5}} followed by a line
// feed.
void AppendEnvelopeEnd(std::string& out) { out += "}\n"; }

}  // namespace detail

base::Result<std::string> MarshalMessage(std::string_view type, const nlohmann::json& payload) {
  std::string out;
  detail::AppendEnvelopeStart(out, type);
  // Unlike the template version this can fail; the partly built text is discarded and only the
  // error is returned.
  if (auto st = AppendJSON(out, payload); !st) return std::unexpected(st.error());
  detail::AppendEnvelopeEnd(out);
  return out;
}

// ---- Reading ----

base::Status Decode(const nlohmann::json& value, ServerHello& out) {
  static constexpr std::array<std::string_view, 5> kKeys = {"server_id", "name", "version",
                                                            "active_roles", "connection_reason"};
  // The callback receives the matched key's position in kKeys; the default case serves the last
  // key, so a key added to the table needs its own case before default.
  return json::ReadObject(value, kKeys,
                          [&](std::size_t i, const nlohmann::json& m) -> base::Status {
                            switch (i) {
                              case 0:
                                return json::Read(m, out.ServerID);
                              case 1:
                                return json::Read(m, out.Name);
                              case 2:
                                return json::Read(m, out.Version);
                              case 3:
                                return json::Read(m, out.ActiveRoles);
                              default:
                                return json::Read(m, out.ConnectionReason);
                            }
                          });
}

base::Status Decode(const nlohmann::json& value, ServerTime& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"client_transmitted", "server_received",
                                                            "server_transmitted"};
  return json::ReadObject(value, kKeys,
                          [&](std::size_t i, const nlohmann::json& m) -> base::Status {
                            switch (i) {
                              case 0:
                                return json::Read(m, out.ClientTransmitted);
                              case 1:
                                return json::Read(m, out.ServerReceived);
                              default:
                                return json::Read(m, out.ServerTransmitted);
                            }
                          });
}

// The key order here differs from what AudioFormat writes; only the case indices must line up with
// kKeys.
base::Status Decode(const nlohmann::json& value, StreamStartPlayer& out) {
  static constexpr std::array<std::string_view, 5> kKeys = {"codec", "sample_rate", "channels",
                                                            "bit_depth", "codec_header"};
  return json::ReadObject(value, kKeys,
                          [&](std::size_t i, const nlohmann::json& m) -> base::Status {
                            switch (i) {
                              case 0:
                                return json::Read(m, out.Codec);
                              case 1:
                                return json::Read(m, out.SampleRate);
                              case 2:
                                return json::Read(m, out.Channels);
                              case 3:
                                return json::Read(m, out.BitDepth);
                              default:
                                return json::Read(m, out.CodecHeader);
                            }
                          });
}

base::Status Decode(const nlohmann::json& value, ArtworkStreamChannel& out) {
  // The keys are "width" and "height", not the media_width and media_height that ArtworkChannel
  // writes.
  static constexpr std::array<std::string_view, 4> kKeys = {"source", "format", "width", "height"};
  return json::ReadObject(value, kKeys,
                          [&](std::size_t i, const nlohmann::json& m) -> base::Status {
                            switch (i) {
                              case 0:
                                return json::Read(m, out.Source);
                              case 1:
                                return json::Read(m, out.Format);
                              case 2:
                                return json::Read(m, out.Width);
                              default:
                                return json::Read(m, out.Height);
                            }
                          });
}

base::Status Decode(const nlohmann::json& value, StreamStartArtwork& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"channels"};
  // With a single key the index is unused.
  return json::ReadObject(value, kKeys, [&](std::size_t, const nlohmann::json& m) {
    return json::Read(m, out.Channels);
  });
}

base::Status Decode(const nlohmann::json& value, StreamStart& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"player", "artwork"};
  return json::ReadObject(value, kKeys, [&](std::size_t i, const nlohmann::json& m) {
    // Index 0 is "player"; any other index is "artwork".
    return i == 0 ? json::Read(m, out.Player) : json::Read(m, out.Artwork);
  });
}

base::Status Decode(const nlohmann::json& value, StreamClear& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"roles"};
  return json::ReadObject(
      value, kKeys, [&](std::size_t, const nlohmann::json& m) { return json::Read(m, out.Roles); });
}

base::Status Decode(const nlohmann::json& value, StreamEnd& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"roles"};
  return json::ReadObject(
      value, kKeys, [&](std::size_t, const nlohmann::json& m) { return json::Read(m, out.Roles); });
}

base::Status Decode(const nlohmann::json& value, ProgressState& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"track_progress", "track_duration",
                                                            "playback_speed"};
  return json::ReadObject(value, kKeys,
                          [&](std::size_t i, const nlohmann::json& m) -> base::Status {
                            switch (i) {
                              case 0:
                                return json::Read(m, out.TrackProgress);
                              case 1:
                                return json::Read(m, out.TrackDuration);
                              default:
                                return json::Read(m, out.PlaybackSpeed);
                            }
                          });
}

base::Status Decode(const nlohmann::json& value, MetadataState& out) {
  static constexpr std::array<std::string_view, 11> kKeys = {
      "timestamp", "title", "artist",   "album_artist", "album",  "artwork_url",
      "year",      "track", "progress", "repeat",       "shuffle"};
  // Checked first, so input that is not an object fails before any key list is built.
  if (!value.is_object()) return json::NotA("object", value);
  // Replaces the whole record, whatever it held before.
  MetadataState fresh;
  // Members are read into fresh rather than out, so if any member fails, out is left exactly as it
  // was.
  auto st =
      json::ReadObject(value, kKeys, [&](std::size_t i, const nlohmann::json& m) -> base::Status {
        switch (i) {
          case 0:
            return json::Read(m, fresh.Timestamp);
          case 1:
            return json::Read(m, fresh.Title);
          case 2:
            return json::Read(m, fresh.Artist);
          case 3:
            return json::Read(m, fresh.AlbumArtist);
          case 4:
            return json::Read(m, fresh.Album);
          case 5:
            return json::Read(m, fresh.ArtworkURL);
          case 6:
            return json::Read(m, fresh.Year);
          case 7:
            return json::Read(m, fresh.Track);
          case 8:
            return json::Read(m, fresh.Progress);
          case 9:
            return json::Read(m, fresh.Repeat);
          default:
            return json::Read(m, fresh.Shuffle);
        }
      });
  if (!st) return st;
  // Keys are recorded as spelled in the text, including unknown keys and keys in another letter
  // case; {"Title":null} stores "Title", so HasField("Title") is true but HasField("title") is
  // false.
  auto keys = std::make_shared<std::vector<std::string>>();
  keys->reserve(value.size());
  // Objects iterate in key order, so the list comes out sorted.
  for (const auto& [key, unused] : value.items()) keys->push_back(key);
  // The list is immutable and shared, so copies of the record share one key list.
  fresh.presentKeys_ = std::move(keys);
  // out is replaced as a whole, and only after every member has been read.
  out = std::move(fresh);
  return {};
}

base::Status MetadataState::UnmarshalJSON(std::string_view text) {
  const auto value = json::Parse(text);
  // A parse error is passed on unchanged and leaves *this untouched.
  if (!value) return std::unexpected(value.error());
  return Decode(*value, *this);
}

bool MetadataState::HasField(std::string_view key) const {
  // A null list means the record was built in code, so every key counts as present.
  if (!presentKeys_) return true;
  // The binary search relies on the sorted order that Decode produces; comparing std::string with
  // string_view uses the same character order as that sort.
  return std::binary_search(presentKeys_->begin(), presentKeys_->end(), key);
}

base::Status Decode(const nlohmann::json& value, ControllerState& out) {
  static constexpr std::array<std::string_view, 5> kKeys = {"supported_commands", "volume", "muted",
                                                            "repeat", "shuffle"};
  return json::ReadObject(value, kKeys,
                          [&](std::size_t i, const nlohmann::json& m) -> base::Status {
                            switch (i) {
                              case 0:
                                return json::Read(m, out.SupportedCommands);
                              case 1:
                                return json::Read(m, out.Volume);
                              case 2:
                                return json::Read(m, out.Muted);
                              case 3:
                                return json::Read(m, out.Repeat);
                              default:
                                return json::Read(m, out.Shuffle);
                            }
                          });
}

base::Status Decode(const nlohmann::json& value, ServerStateMessage& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"metadata", "controller"};
  return json::ReadObject(value, kKeys, [&](std::size_t i, const nlohmann::json& m) {
    // Index 0 is "metadata"; any other index is "controller".
    return i == 0 ? json::Read(m, out.Metadata) : json::Read(m, out.Controller);
  });
}

base::Status Decode(const nlohmann::json& value, GroupUpdate& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"playback_state", "group_id",
                                                            "group_name"};
  return json::ReadObject(value, kKeys,
                          [&](std::size_t i, const nlohmann::json& m) -> base::Status {
                            switch (i) {
                              case 0:
                                return json::Read(m, out.PlaybackState);
                              case 1:
                                return json::Read(m, out.GroupID);
                              default:
                                return json::Read(m, out.GroupName);
                            }
                          });
}

base::Status Decode(const nlohmann::json& value, PlayerCommand& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"command", "volume", "mute"};
  return json::ReadObject(value, kKeys,
                          [&](std::size_t i, const nlohmann::json& m) -> base::Status {
                            switch (i) {
                              case 0:
                                return json::Read(m, out.Command);
                              case 1:
                                return json::Read(m, out.Volume);
                              default:
                                return json::Read(m, out.Mute);
                            }
                          });
}

base::Status Decode(const nlohmann::json& value, ServerCommandMessage& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"player"};
  return json::ReadObject(value, kKeys, [&](std::size_t, const nlohmann::json& m) {
    return json::Read(m, out.Player);
  });
}

// ---- Frames ----

std::optional<BinaryFrame> ParseBinaryFrame(std::span<const std::uint8_t> message) {
  // A message of exactly header size is accepted and gives empty Data.
  if (message.size() < kFrameHeaderSize) return std::nullopt;
  std::uint64_t ts = 0;
  // Bytes 1 to 8 form a big-endian value: seven zero bytes followed by 01 00 give 256. A value
  // with the top bit set becomes negative after the cast.
  for (std::size_t i = 1; i < kFrameHeaderSize; ++i) ts = (ts << 8) | message[i];
  // Byte 0 is the type. Data views the rest of message without copying, so the frame must not be
  // used after message's buffer is gone.
  return BinaryFrame{.Type = message[0],
                     .Timestamp = static_cast<std::int64_t>(ts),
                     .Data = message.subspan(kFrameHeaderSize)};
}

}  // namespace tessavox::protocol
