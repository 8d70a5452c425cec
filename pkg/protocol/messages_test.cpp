/*
 * Tests that pin down the JSON text that MarshalMessage and AppendJSON write, the rules that
 * Decode and MetadataState::UnmarshalJSON follow when reading, the nesting limit of json::Parse,
 * and the byte layout that ParseBinaryFrame reads. Record messages are written as an envelope
 * {"type","payload"} ending in a newline, with members in declaration order. The Json overload of
 * MarshalMessage sorts keys and returns an empty result when a value has no JSON form. Reading
 * matches keys without regard to case and keeps the last duplicate. Numbers are read as doubles
 * and must then fit the member's type, or the whole record fails.
 */
#include "pkg/protocol/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/protocol/json_reader.h"

namespace tessavox::protocol {
namespace {

using Json = nlohmann::json;

// ---- Writing ----

TEST(MessagesWrite, HelloAsThePlayerSendsIt) {
  // Members come out in declaration order, not sorted, and each part whose shared pointer is set
  // is written as a nested object.
  ClientHello hello;
  hello.ClientID = "3f2c";
  hello.Name = "Kitchen";
  hello.Version = 1;
  hello.SupportedRoles = {"player@v1", "metadata@v1", "controller@v1", "artwork@v1"};
  // The positional fields map to product_name, manufacturer and software_version, in that order.
  hello.DeviceInfo = std::make_shared<const DeviceInfo>(DeviceInfo{"Board", "Acme", "0.1.0"});
  // Each format tuple is codec, channels, sample_rate, bit_depth, which is the order of the keys
  // in the expected text.
  hello.PlayerV1Support = std::make_shared<const PlayerV1Support>(
      PlayerV1Support{.SupportedFormats = {{"flac", 2, 48000, 24}, {"pcm", 2, 44100, 16}},
                      .BufferCapacity = 1048576,
                      .SupportedCommands = {"volume", "mute"}});
  hello.ArtworkV1Support = std::make_shared<const ArtworkV1Support>(
      ArtworkV1Support{.Channels = {{"album", "jpeg", 600, 600}}});
  // The string overload returns the text directly, and every message ends with a newline.
  EXPECT_EQ(
      MarshalMessage("client/hello", hello),
      R"({"type":"client/hello","payload":{"client_id":"3f2c","name":"Kitchen","version":1,)"
      R"("supported_roles":["player@v1","metadata@v1","controller@v1","artwork@v1"],)"
      R"("device_info":{"product_name":"Board","manufacturer":"Acme","software_version":"0.1.0"},)"
      R"("player@v1_support":{"supported_formats":[)"
      R"({"codec":"flac","channels":2,"sample_rate":48000,"bit_depth":24},)"
      R"({"codec":"pcm","channels":2,"sample_rate":44100,"bit_depth":16}],)"
      R"("buffer_capacity":1048576,"supported_commands":["volume","mute"]},)"
      R"("artwork@v1_support":{"channels":[)"
      R"({"source":"album","format":"jpeg","media_width":600,"media_height":600}]}}})"
      "\n");
}

TEST(MessagesWrite, EveryOptionalPartAndEmptyMarks) {
  // Lists without the "left out when empty" mark are written as []; the
  // marked members disappear when empty and appear when filled.
  ClientHello hello;
  // Only the four support_* lists are filled, so the expected text shows them beside the unmarked
  // lists, which are still written as [].
  hello.PlayerV1Support =
      std::make_shared<const PlayerV1Support>(PlayerV1Support{.SupportCodecs = {"pcm"},
                                                              .SupportChannels = {1, 2},
                                                              .SupportSampleRates = {48000},
                                                              .SupportBitDepth = {16}});
  // A default VisualizerV1Support still writes buffer_capacity 0, so that member has no "left out
  // when zero" mark.
  hello.VisualizerV1Support = std::make_shared<const VisualizerV1Support>();
  hello.PlayerSupport = std::make_shared<const PlayerSupport>();
  hello.MetadataSupport = std::make_shared<const MetadataSupport>();
  hello.ArtworkSupport = std::make_shared<const ArtworkV1Support>();
  // DeviceInfo and ArtworkV1Support stay null here, and the expected text has no key for them, so
  // null parts are left out entirely.
  hello.VisualizerSupport =
      std::make_shared<const VisualizerV1Support>(VisualizerV1Support{.BufferCapacity = 5});
  EXPECT_EQ(
      MarshalMessage("client/hello", hello),
      R"({"type":"client/hello","payload":{"client_id":"","name":"","version":0,)"
      R"("supported_roles":[],"player@v1_support":{"supported_formats":[],)"
      R"("buffer_capacity":0,"supported_commands":[],"support_codecs":["pcm"],)"
      R"("support_channels":[1,2],"support_sample_rates":[48000],"support_bit_depth":[16]},)"
      R"("visualizer@v1_support":{"buffer_capacity":0},"player_support":{},)"
      R"("metadata_support":{"support_picture_formats":[]},"artwork_support":{"channels":[]},)"
      R"("visualizer_support":{"buffer_capacity":5}}})"
      "\n");

  PlayerSupport player{.SupportedFormats = {{"pcm", 1, 8000, 16}},
                       .BufferCapacity = 7,
                       .SupportedCommands = {"mute"}};
  // AppendJSON appends the bare object to out, with no envelope and no newline.
  std::string out;
  AppendJSON(out, player);
  EXPECT_EQ(
      out,
      R"({"supported_formats":[{"codec":"pcm","channels":1,"sample_rate":8000,"bit_depth":16}],)"
      R"("buffer_capacity":7,"supported_commands":["mute"]})");
  // Clearing is needed because AppendJSON appends and does not replace.
  out.clear();
  AppendJSON(out,
             MetadataSupport{.SupportPictureFormats = {"png"}, .MediaWidth = 1, .MediaHeight = 2});
  EXPECT_EQ(out, R"({"support_picture_formats":["png"],"media_width":1,"media_height":2})");
}

TEST(MessagesWrite, OtherOutboundMessages) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Wraps a PlayerState into an available client/state message, so each case below varies only the
  // player part.
  const auto state = [](PlayerState s) {
    return MarshalMessage(
        "client/state",
        ClientStateMessage{.Available = true, .Player = std::make_shared<const PlayerState>(s)});
  };
  // In the first case Volume 0 is dropped while muted and the delay fields are kept, which shows
  // that only volume is left out at zero. The int64 minimum is written exactly, with no rounding
  // through double.
  const Case cases[] = {
      {state({.State = "synchronized",
              .Volume = 0,
              .Muted = true,
              .StaticDelayMs = -5,
              .RequiredLeadTimeMs = 150,
              .MinBufferMs = 150}),
       R"({"type":"client/state","payload":{"available":true,"player":{"state":"synchronized",)"
       R"("muted":true,"static_delay_ms":-5,"required_lead_time_ms":150,"min_buffer_ms":150}}})"
       "\n"},
      {state({.State = "synchronized", .Volume = 1}),
       R"({"type":"client/state","payload":{"available":true,"player":{"state":"synchronized",)"
       R"("volume":1,"muted":false,"static_delay_ms":0,"required_lead_time_ms":0,"min_buffer_ms":0}}})"
       "\n"},
      {MarshalMessage("client/state", ClientStateMessage{}),
       "{\"type\":\"client/state\",\"payload\":{\"available\":false}}\n"},
      {MarshalMessage("client/time", ClientTime{1700000000123456}),
       "{\"type\":\"client/time\",\"payload\":{\"client_transmitted\":1700000000123456}}\n"},
      {MarshalMessage("client/time", ClientTime{std::numeric_limits<std::int64_t>::min()}),
       "{\"type\":\"client/time\",\"payload\":{\"client_transmitted\":-9223372036854775808}}\n"},
      {MarshalMessage("client/goodbye", ClientGoodbye{"shutdown"}),
       "{\"type\":\"client/goodbye\",\"payload\":{\"reason\":\"shutdown\"}}\n"},
      {*MarshalMessage("client/command", Json{{"controller", {{"command", "play"}}}}),
       "{\"type\":\"client/command\",\"payload\":{\"controller\":{\"command\":\"play\"}}}\n"},
      // Generic values: keys in order, plain decimal numbers, no blanks.
      {*MarshalMessage("x",
                       Json::parse(R"({"b":[1,-2,true,null],"a":1.5,"c":1e-7,"d":1e21,"e":"<"})")),
       "{\"type\":\"x\",\"payload\":{\"a\":1.5,\"b\":[1,-2,true,null],\"c\":1e-7,\"d\":1e+21,"
       "\"e\":\"\\u003c\"}}\n"},
      {*MarshalMessage("x", Json(18446744073709551615u)),
       "{\"type\":\"x\",\"payload\":18446744073709551615}\n"},
      {*MarshalMessage("x", Json()), "{\"type\":\"x\",\"payload\":null}\n"},
  };
  // Each case was already marshalled when the array was built, so a failure here shows the text
  // that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// NaN, infinity and binary values have no JSON form, so the Json overload returns an empty result
// instead of text.
TEST(MessagesWrite, GenericValuesJSONCannotCarryFail) {
  EXPECT_FALSE(MarshalMessage("x", Json{{"v", std::nan("")}}));
  EXPECT_FALSE(MarshalMessage("x", Json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(MarshalMessage("x", Json::binary({1, 2})));
}

TEST(MessagesWrite, TextEscapes) {
  struct Case {
    std::string in;
    std::string want;  // the JSON string, quotes included
  };
  const Case cases[] = {
      {"", R"("")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Each byte of invalid UTF-8 becomes one U+FFFD.
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xBF", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalMessage("client/goodbye", ClientGoodbye{c.in}),
              "{\"type\":\"client/goodbye\",\"payload\":{\"reason\":" + c.want + "}}\n")
        << c.want;
  }
  // The type string goes through the same escaping as payload text.
  EXPECT_EQ(MarshalMessage("a<b", ClientGoodbye{}),
            "{\"type\":\"a\\u003cb\",\"payload\":{\"reason\":\"\"}}\n");
}

// ---- Reading ----

template <class Record>
base::Result<Record> decodeJson(std::string_view text) {
  // Json::parse throws on malformed text, so this helper is only given well-formed JSON and tests
  // what Decode does with it.
  Record r;
  if (auto st = Decode(Json::parse(text), r); !st) return std::unexpected(st.error());
  return r;
}

TEST(MessagesRead, ReadingRules) {
  struct Case {
    std::string name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"keys ignore letter case",
       [] {
         // Keys that differ only in letter case still reach their members.
         auto t = decodeJson<ServerTime>(R"({"Client_Transmitted":5,"SERVER_RECEIVED":6})");
         ASSERT_TRUE(t);
         EXPECT_EQ(t->ClientTransmitted, 5);
         EXPECT_EQ(t->ServerReceived, 6);
       }},
      {"case folding beyond ASCII",
       [] {
         // Both keys are spelled with non-ASCII code points and still fill Track and Shuffle, so
         // key matching folds case beyond ASCII.
         auto m = decodeJson<MetadataState>("{\"trac\xE2\x84\xAA\":3,\"\xC5\xBFhuffle\":true}");
         ASSERT_TRUE(m);
         EXPECT_EQ(m->Track, 3);
         EXPECT_EQ(m->Shuffle, true);
       }},
      {"unknown keys ignored",
       [] {
         // Unknown keys are skipped even when they hold nested objects and lists.
         auto c = decodeJson<StreamClear>(R"({"foo":{"bar":[1]},"roles":["player"]})");
         ASSERT_TRUE(c);
         EXPECT_EQ(c->Roles, std::vector<std::string>{"player"});
       }},
      {"duplicate keys keep the last value",
       [] {
         // With a repeated key the record gets the later value.
         auto c = decodeJson<PlayerCommand>(R"({"command":"volume","command":"mute"})");
         ASSERT_TRUE(c);
         EXPECT_EQ(c->Command, "mute");
       }},
      {"null leaves members at zero",
       [] {
         // A null value leaves text empty, numbers at zero and flags false, where a wrong type
         // would fail.
         auto c = decodeJson<PlayerCommand>(R"({"command":null,"volume":null,"mute":null})");
         ASSERT_TRUE(c);
         EXPECT_EQ(c->Command, "");
         EXPECT_EQ(c->Volume, 0);
         EXPECT_FALSE(c->Mute);
         // A null part leaves its pointer unset, a null optional text stays empty, a null list
         // stays empty, and a null payload decodes as an empty record.
         auto s = decodeJson<StreamStart>(R"({"player":null,"artwork":null})");
         ASSERT_TRUE(s);
         EXPECT_FALSE(s->Player);
         EXPECT_FALSE(s->Artwork);
         auto g = decodeJson<GroupUpdate>(R"({"group_id":null})");
         ASSERT_TRUE(g);
         EXPECT_FALSE(g->GroupID);
         auto e = decodeJson<StreamEnd>(R"({"roles":null})");
         ASSERT_TRUE(e);
         EXPECT_TRUE(e->Roles.empty());
         EXPECT_TRUE(decodeJson<StreamEnd>("null"));
       }},
      {"numbers travel as doubles",
       [] {
         // 2^53 + 1 arrives rounded to 2^53; 1e2 is the integer 100.
         auto t = decodeJson<ServerTime>(
             R"({"client_transmitted":9007199254740993,"server_received":-9223372036854775808,)"
             R"("server_transmitted":1e2})");
         ASSERT_TRUE(t);
         EXPECT_EQ(t->ClientTransmitted, 9007199254740992);
         EXPECT_EQ(t->ServerReceived, std::numeric_limits<std::int64_t>::min());
         EXPECT_EQ(t->ServerTransmitted, 100);
         // The int32 bounds fit, and a whole number written with ".0" is accepted as an integer.
         auto c = decodeJson<PlayerCommand>(R"({"volume":-2147483648})");
         ASSERT_TRUE(c);
         EXPECT_EQ(c->Volume, std::numeric_limits<std::int32_t>::min());
         EXPECT_EQ(decodeJson<PlayerCommand>(R"({"volume":2147483647.0})")->Volume, 2147483647);
       }},
      {"nested parts and lists",
       [] {
         // The artwork channel here uses width and height, unlike the media_width and media_height
         // that the client hello writes. codec_header is kept as the text sent and is not
         // base64-decoded.
         auto s = decodeJson<StreamStart>(
             R"({"player":{"codec":"flac","sample_rate":48000,"channels":2,"bit_depth":24,)"
             R"("codec_header":"ZkxhQw=="},"artwork":{"channels":[{"source":"album",)"
             R"("format":"jpeg","width":600,"height":400}]}})");
         ASSERT_TRUE(s);
         ASSERT_TRUE(s->Player);
         EXPECT_EQ(s->Player->Codec, "flac");
         EXPECT_EQ(s->Player->SampleRate, 48000);
         EXPECT_EQ(s->Player->Channels, 2);
         EXPECT_EQ(s->Player->BitDepth, 24);
         EXPECT_EQ(s->Player->CodecHeader, "ZkxhQw==");
         ASSERT_TRUE(s->Artwork);
         ASSERT_EQ(s->Artwork->Channels.size(), 1u);
         EXPECT_EQ(s->Artwork->Channels[0].Height, 400);
         auto st = decodeJson<ServerStateMessage>(
             R"({"controller":{"supported_commands":["play"],"volume":30,"muted":true,)"
             R"("repeat":"all","shuffle":true},"metadata":{"progress":{"track_progress":1,)"
             R"("track_duration":2,"playback_speed":1000}}})");
         ASSERT_TRUE(st);
         ASSERT_TRUE(st->Controller);
         EXPECT_EQ(st->Controller->Volume, 30);
         EXPECT_EQ(st->Controller->Repeat, "all");
         ASSERT_TRUE(st->Metadata && st->Metadata->Progress);
         EXPECT_EQ(st->Metadata->Progress->TrackDuration, 2);
         auto h = decodeJson<ServerHello>(
             R"({"server_id":"s","name":"n","version":2,"active_roles":["a"],)"
             R"("connection_reason":"playback"})");
         ASSERT_TRUE(h);
         EXPECT_EQ(h->ConnectionReason, "playback");
         EXPECT_EQ(h->ActiveRoles, std::vector<std::string>{"a"});
       }},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failure inside check() with the case name, since the lambdas share
    // one test.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Any member whose value does not fit its type fails the whole record, not just that member.
TEST(MessagesRead, ValuesThatDoNotFitFailTheRecord) {
  struct Case {
    std::string name;
    std::function<bool()> decodes;
  };
  // 9223372036854775807 parses as the double 2^63, one past the int64 maximum, so it fails.
  // 2147483648 is one past the int32 maximum. Flags accept only true and false, not 1.
  const Case cases[] = {
      {"text for a long", [] { return !!decodeJson<ServerTime>(R"({"client_transmitted":"5"})"); }},
      {"fraction for a long",
       [] { return !!decodeJson<ServerTime>(R"({"server_received":1.5})"); }},
      {"2^63 for a long",
       [] { return !!decodeJson<ServerTime>(R"({"server_received":9223372036854775807})"); }},
      {"fraction for an integer",
       [] { return !!decodeJson<ServerStateMessage>(R"({"metadata":{"year":1999.5}})"); }},
      {"integer out of range",
       [] { return !!decodeJson<PlayerCommand>(R"({"volume":2147483648})"); }},
      {"huge number", [] { return !!decodeJson<PlayerCommand>(R"({"volume":1e300})"); }},
      {"number for a flag", [] { return !!decodeJson<PlayerCommand>(R"({"mute":1})"); }},
      {"number for text", [] { return !!decodeJson<PlayerCommand>(R"({"command":1})"); }},
      {"object for a list", [] { return !!decodeJson<StreamClear>(R"({"roles":{}})"); }},
      {"wrong list entry", [] { return !!decodeJson<StreamClear>(R"({"roles":["a",1]})"); }},
      {"number for optional text", [] { return !!decodeJson<GroupUpdate>(R"({"group_id":5})"); }},
      {"list for a part", [] { return !!decodeJson<StreamStart>(R"({"player":[]})"); }},
      {"text for a payload", [] { return !!decodeJson<StreamStart>(R"("x")"); }},
      {"list for a payload", [] { return !!decodeJson<ServerCommandMessage>("[]"); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.decodes()) << c.name;

  const auto err = decodeJson<ServerStateMessage>(R"({"metadata":{"year":1999.5}})").error();
  // The error names the path from the outermost key inward, each key followed by ": ", and then
  // the value that did not fit.
  EXPECT_EQ(err.Message(), "\"metadata\": \"year\": cannot read number 1999.5 as integer");
}

// HasField reports keys exactly as spelled in the decoded text, including keys whose value was
// null.
TEST(MessagesRead, MetadataKeyPresence) {
  MetadataState m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"title":null})"));
  EXPECT_FALSE(m.Title);
  EXPECT_TRUE(m.HasField("title"));
  EXPECT_FALSE(m.HasField("Title"));  // spelled exactly as sent

  ASSERT_TRUE(m.UnmarshalJSON("{}"));
  for (const char* key : {"timestamp", "title", "artist", "year", "progress", "shuffle"}) {
    EXPECT_FALSE(m.HasField(key)) << key;
  }

  ASSERT_TRUE(m.UnmarshalJSON(R"({"title":"x","Artist":"y","timestamp":12})"));
  EXPECT_EQ(m.Title, "x");
  EXPECT_EQ(m.Artist, "y");
  EXPECT_EQ(m.Timestamp, 12);
  EXPECT_TRUE(m.HasField("Artist"));
  EXPECT_FALSE(m.HasField("artist"));
  EXPECT_FALSE(m.HasField("album"));

  // Decoding replaces the whole record.
  ASSERT_TRUE(m.UnmarshalJSON(R"({"album":"z"})"));
  // Title was set by the previous decode and is gone now, so each UnmarshalJSON starts from an
  // empty record.
  EXPECT_FALSE(m.Title);
  EXPECT_EQ(m.Album, "z");

  MetadataState built;
  built.Title = "t";
  EXPECT_TRUE(built.HasField("title"));
  // A record built in code and never decoded answers true for any key, even one it has no member
  // for.
  EXPECT_TRUE(built.HasField("anything"));

  EXPECT_FALSE(m.UnmarshalJSON("[1]"));
  EXPECT_FALSE(m.UnmarshalJSON("null"));
  EXPECT_FALSE(m.UnmarshalJSON("{"));
  EXPECT_FALSE(m.UnmarshalJSON(R"({"year":"1999"})"));

  // Through its message, the key set is that of the payload as sent.
  auto state = decodeJson<ServerStateMessage>(R"({"metadata":{"artist":null,"title":"a"}})");
  // Decoding through ServerStateMessage keeps the metadata key set, so a null artist still counts
  // as present.
  ASSERT_TRUE(state && state->Metadata);
  EXPECT_TRUE(state->Metadata->HasField("artist"));
  EXPECT_FALSE(state->Metadata->HasField("album"));
}

// ---- Frames ----

std::string nested(std::size_t depth, std::string_view inner = "0") {
  // Builds depth nested lists around inner, for example nested(2) gives "[[0]]".
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Lists and objects count toward one shared depth, so wrapping the deepest object chain in one
// list is too deep. Depth is the current level, not a total, so two sibling chains of 40 parse.
// Brackets inside strings, even after an escaped quote, are not counted.
TEST(MessagesRead, NestingLimit) {
  struct Case {
    std::string name;
    std::string text;
    enum { kParses, kTooDeep, kMalformed } want;
  };
  const std::string objects = [] {
    std::string t;
    for (std::size_t i = 0; i < json::kMaxDepth; ++i) t += R"({"a":)";
    return t + "1" + std::string(json::kMaxDepth, '}');
  }();
  const std::vector<Case> cases = {
      {"lists at the limit", nested(json::kMaxDepth), Case::kParses},
      {"lists one beyond", nested(json::kMaxDepth + 1), Case::kTooDeep},
      {"objects at the limit", objects, Case::kParses},
      {"objects one beyond", "[" + objects + "]", Case::kTooDeep},
      {"closed levels do not add up", "[" + nested(40) + "," + nested(40) + "]", Case::kParses},
      {"brackets inside text", nested(60, R"("[[[[[[[[[[{{{{{{{{{{")"), Case::kParses},
      {"escaped quote keeps the text open", nested(60, R"("\"[[[[[[[[[[\\")"), Case::kParses},
      {"a megabyte of openings", std::string(1 << 20, '['), Case::kTooDeep},
      {"unclosed at the limit", std::string(json::kMaxDepth, '['), Case::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = json::Parse(c.text);
    // Each outcome is sorted into parsed, too deep or malformed, so a wrong kind of error fails as
    // clearly as a wrong success.
    const auto got = parsed                                  ? Case::kParses
                     : parsed.error().Is(json::ErrTooDeep()) ? Case::kTooDeep
                                                             : Case::kMalformed;
    EXPECT_EQ(got, c.want) << (parsed ? std::string("parsed") : parsed.error().Message());
  }
  MetadataState m;
  // The outer object adds one level to kMaxDepth nested lists, so UnmarshalJSON applies the same
  // limit and keeps the ErrTooDeep identity.
  const auto st = m.UnmarshalJSON(R"({"title":)" + nested(json::kMaxDepth) + "}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(json::ErrTooDeep()));
}

TEST(MessagesFrames, Layout) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool valid;
    std::uint8_t type;
    std::int64_t timestamp;
    std::size_t dataSize;
  };
  // Byte 0 is the type and bytes 1 to 8 a big-endian signed timestamp: all 0xFF reads as -1, and
  // 0x80 followed by zeros reads as the int64 minimum. Anything after byte 8 is Data.
  const Case cases[] = {
      {{4, 0, 0, 0, 0, 0, 0, 0, 1}, true, 4, 1, 0},
      {{9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB}, true, 9, -1, 2},
      {{255, 0x80, 0, 0, 0, 0, 0, 0, 0}, true, 255, std::numeric_limits<std::int64_t>::min(), 0},
      {{4, 0x00, 0x05, 0xF3, 0x10, 0x62, 0x36, 0x29, 0x40, 1}, true, 4, 1674626576296256, 1},
      {{4, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0, 0},
      {{}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto frame = ParseBinaryFrame(c.bytes);
    ASSERT_EQ(frame.has_value(), c.valid) << c.bytes.size();
    if (!frame) continue;
    EXPECT_EQ(frame->Type, c.type);
    EXPECT_EQ(frame->Timestamp, c.timestamp);
    EXPECT_EQ(frame->Data.size(), c.dataSize);
    if (c.dataSize > 0) {
      // Data points into the input buffer at offset 9, so the bytes are not copied and must
      // outlive the frame.
      EXPECT_EQ(frame->Data.data(), c.bytes.data() + 9);
    }
  }
}

}  // namespace
}  // namespace tessavox::protocol
