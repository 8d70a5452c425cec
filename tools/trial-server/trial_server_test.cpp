/*
 * Drives the trial server end to end: each test starts a server on a free loopback port with a
 * LineLog catching its output lines, connects players through the protocol's client connection in
 * WsClient, and checks messages, timestamps, pacing, decoded samples and counters. Stream tests
 * decode what arrives, PCM with DecodePcm and FLAC through libFLAC over the base64 header plus
 * chunks, and compare the samples with Tone and with the server's own record from Sent. The
 * process tests spawn the built executable with posix_spawn and read its standard output and error
 * through pipes.
 */
#include <utility>

#include "tools/trial-server/trial_server.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/wall_clock.h"
#include "pkg/protocol/connection.h"
#include "pkg/task/chan.h"
#include "tools/trial-server/pcm_samples.h"

// The process environment, passed on to the spawned executable.
extern char** environ;

namespace tessavox::trial {
namespace {

using Json = nlohmann::json;
using tessavox::testing::WallMicros;
using namespace std::chrono_literals;

// Far beyond any correct wait, even under a sanitizer on a slow machine.
constexpr auto kLongTime = 20s;

// The server's output lines, awaited in order.
class LineLog {
 public:
  // Called on the server's thread; the lambda captures this, so a LineLog must outlive the server
  // that writes to it.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) { chan_.TrySend(std::string(line)); };
  }

  // The first line from the current position on that contains `needle`;
  // the position moves past it.
  std::optional<std::string> WaitFor(std::string_view needle, std::chrono::nanoseconds timeout) {
    // Lines already received are searched first; only then does it wait on the channel, with a
    // final TryRecv once the deadline has passed, so a 0s timeout still sees lines already sent.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (; next_ < seen_.size(); ++next_) {
        // The position moves past the match, so waiting for the same text again needs a new line.
        if (seen_[next_].find(needle) != std::string::npos) return seen_[next_++];
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      auto line = left > 0s ? chan_.RecvFor(left) : chan_.TryRecv();
      if (!line) return std::nullopt;
      seen_.push_back(std::move(*line));
    }
  }

 private:
  task::Chan<std::string> chan_{100000};
  std::vector<std::string> seen_;
  size_t next_ = 0;
};

struct Message {
  bool text = false;
  std::string bytes;
};

// A player's side: the protocol's own client connection. A read that waits
// longer than its time closes the connection.
class WsClient {
 public:
  // "" once connected, else what failed.
  std::string Connect(uint16_t port, std::string path = "/tessavox") {
    // Always dials loopback; the path defaults to the server's WebSocket path, and other paths
    // show the rejection.
    auto conn = protocol::Connection::Dial({.Host = fmt::format("127.0.0.1:{}", port),
                                            .Path = std::move(path),
                                            .HandshakeTimeout = kLongTime});
    if (!conn) return std::string(conn.error().Message());
    conn_ = std::move(*conn);
    return "";
  }

  void SendText(const std::string& text) {
    ASSERT_TRUE(conn_);
    const auto st = conn_->WriteText(text, kLongTime);
    ASSERT_TRUE(st) << st.error().Message();
  }
  void SendBinary(const std::string& bytes) {
    ASSERT_TRUE(conn_);
    const auto st = conn_->WriteBinary(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, kLongTime);
    ASSERT_TRUE(st) << st.error().Message();
  }
  void Send(const std::string& type, Json payload) {
    // The trailing newline is whitespace after the JSON object, which the server's parser accepts.
    SendText(Json{{"type", type}, {"payload", std::move(payload)}}.dump() + "\n");
  }

  // Nothing when the read fails (see Error) or the time is up.
  std::optional<Message> Read(std::chrono::nanoseconds timeout = kLongTime) {
    if (!conn_) {
      error_ = "not connected";
      return std::nullopt;
    }
    // Each read gets its own deadline.
    conn_->SetReadDeadline(timeout);
    auto m = conn_->Read();
    if (!m) {
      error_ = m.error().Message();
      return std::nullopt;
    }
    return Message{m->kind == protocol::Connection::Kind::kText,
                   std::string(reinterpret_cast<const char*>(m->data.data()), m->data.size())};
  }

  // The payload of the next text message of this type; binary messages on the way are skipped.
  Json ReadPayload(std::string_view type) {
    // Reads until a text message of this type arrives; a failed read ends the loop with a test
    // failure and an empty Json.
    while (auto m = Read()) {
      if (!m->text) continue;
      const auto j = Json::parse(m->bytes);
      if (j.at("type") == type) return j.at("payload");
    }
    ADD_FAILURE() << "no " << type << ": " << error_;
    return {};
  }

  // What ended the last read.
  const std::string& Error() const { return error_; }

 private:
  std::unique_ptr<protocol::Connection> conn_;
  std::string error_;
};

// How a read ends when the server closes the socket without a close frame.
const auto kAbruptEnd = ::testing::AnyOf("End of file", "Connection reset by peer");

const Json kHello = {
    {"client_id", "test-client"},
    {"name", "Test"},
    {"version", 1},
    {"supported_roles", {"player@v1", "metadata@v1", "controller@v1"}},
    {"device_info", {{"product_name", "P"}, {"manufacturer", "M"}, {"software_version", "1"}}}};

// Port 0 for a free port, record_sent for Sent, and the log's sink; the LineLog must outlive the
// server.
TrialConfig BaseConfig(LineLog& lines) {
  TrialConfig c;
  c.listen = "127.0.0.1:0";
  c.recordSent = true;
  c.onLine = lines.Sink();
  return c;
}

// On failure it records a non-fatal failure and returns null, so callers assert on the pointer.
std::unique_ptr<TrialServer> StartServer(TrialConfig config) {
  auto server = NewTrialServer(std::move(config));
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

// The tone as the server defines it, at `bits` scale.
int32_t Tone(int64_t frame, double hz, int rate, double amplitude, int bits) {
  // frame * hz is reduced modulo rate before dividing, keeping the phase in [0, 1) and precise for
  // long streams; e.g. frame 12 at 1000 Hz and 48000 Hz is a quarter cycle, the peak, and
  // amplitude 0.5 at 16 bits gives lround(0.5 * 32767) = 16384.
  const double cycles = std::fmod(static_cast<double>(frame) * hz, rate) / rate;
  return static_cast<int32_t>(
      std::lround(amplitude * ((1 << (bits - 1)) - 1) * std::sin(2 * std::numbers::pi * cycles)));
}

std::span<const uint8_t> Bytes(const std::string& data) {
  return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
}

struct Chunk {
  int64_t timestamp = 0;
  std::string data;
  int64_t leadUs = 0;  // timestamp minus the server clock on arrival
};

// Reads the stream after "stream/start" up to "stream/end".
std::vector<Chunk> ReadStream(WsClient& client, const TrialServer& server) {
  std::vector<Chunk> chunks;
  // The server clock is read right after each message arrives, so leadUs is how far ahead of its
  // play time a chunk came; text messages other than stream/end are skipped.
  while (auto m = client.Read()) {
    const int64_t now = server.ServerMicrosNow();
    if (m->text) {
      if (Json::parse(m->bytes).at("type") == "stream/end") return chunks;
      continue;
    }
    EXPECT_GE(m->bytes.size(), 9u);
    EXPECT_EQ(m->bytes[0], 4);
    int64_t ts = 0;
    // Big-endian, the same layout the server writes.
    for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<uint8_t>(m->bytes[i]);
    chunks.push_back({ts, m->bytes.substr(9), ts - now});
  }
  ADD_FAILURE() << "stream ended without stream/end: " << client.Error();
  return chunks;
}

// One whole stream as a player gets it.
struct PlayedStream {
  Json player;  // of "stream/start"
  std::vector<Chunk> chunks;
};

// The client is closed when it goes out of scope at return.
PlayedStream PlayWholeStream(const TrialServer& server) {
  WsClient client;
  EXPECT_EQ(client.Connect(server.Port()), "");
  client.Send("client/hello", kHello);
  PlayedStream played;
  played.player = client.ReadPayload("stream/start").at("player");
  played.chunks = ReadStream(client, server);
  return played;
}

// Checks the hello reply, then that each kind of player message is logged with its payload text.
TEST(TrialServerTest, AnswersHelloAndPrintsWhatThePlayerSends) {
  LineLog lines;
  auto server = StartServer(BaseConfig(lines));
  ASSERT_TRUE(server);
  ASSERT_TRUE(lines.WaitFor("listening on 127.0.0.1:" + std::to_string(server->Port()), 0s));
  EXPECT_EQ(server->Address(), "127.0.0.1:" + std::to_string(server->Port()));

  WsClient client;
  ASSERT_EQ(client.Connect(server->Port()), "");
  client.Send("client/hello", kHello);
  const auto first = client.Read();
  ASSERT_TRUE(first && first->text);
  const auto hello = Json::parse(first->bytes);
  EXPECT_EQ(hello.at("type"), "server/hello");
  EXPECT_EQ(hello.at("payload").at("version"), 1);
  EXPECT_TRUE(hello.at("payload").at("server_id").is_string());
  EXPECT_TRUE(hello.at("payload").at("active_roles").is_array());
  EXPECT_TRUE(client.ReadPayload("stream/start").contains("player"));

  client.Send("client/state",
              {{"available", true}, {"player", {{"state", "synchronized"}, {"volume", 100}}}});
  client.Send("client/command", {{"controller", {{"command", "play"}}}});
  // Twelve bytes: type 8, a big-endian timestamp of 2 and three payload bytes.
  client.SendBinary(std::string("\x08\0\0\0\0\0\0\0\x02xyz", 12));
  client.SendText("not json");
  client.SendText(
      R"( { "pay" : [1,"}"], "payload" : {"s":"a\"\u003c}" , "n":[1.50]} ,"type":"x/y"})");
  client.Send("client/goodbye", {{"reason", "shutdown"}});

  EXPECT_TRUE(lines.WaitFor("connected #1 127.0.0.1:", kLongTime));
  // Keys appear in sorted order here because the test's Json is nlohmann::json, whose objects dump
  // in key order.
  EXPECT_TRUE(lines.WaitFor(
      R"(recv client/hello {"client_id":"test-client","device_info":{"manufacturer":"M")",
      kLongTime));
  EXPECT_TRUE(lines.WaitFor(
      R"(recv client/state {"available":true,"player":{"state":"synchronized","volume":100}})",
      kLongTime));
  EXPECT_TRUE(lines.WaitFor(R"(recv client/command {"controller":{"command":"play"}})", kLongTime));
  EXPECT_TRUE(lines.WaitFor("recv binary type=8 timestamp=2 bytes=12", kLongTime));
  EXPECT_TRUE(lines.WaitFor(R"(recv invalid "not json")", kLongTime));
  // The payload as sent, byte for byte.
  EXPECT_TRUE(lines.WaitFor(R"(recv x/y {"s":"a\"\u003c}" , "n":[1.50]})", kLongTime));
  EXPECT_TRUE(lines.WaitFor(R"(recv client/goodbye {"reason":"shutdown"})", kLongTime));
  // Seven: hello, state, command, the binary one, "not json", x/y and goodbye; invalid text still
  // counts as a message.
  EXPECT_EQ(server->Stats().messages, 7);
  // Still connected: goodbye is only logged.
  EXPECT_EQ(server->Stats().active, 1);
}

struct ClockCase {
  int64_t offsetMs;
  double driftPpm;
  friend void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << c.offsetMs << " ms, " << c.driftPpm << " ppm";
  }
};

class TimeReplyTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(TimeReplyTest, StampsWithTheServerClock) {
  LineLog lines;
  auto config = BaseConfig(lines);
  config.clockOffsetMs = GetParam().offsetMs;
  config.clockDriftPpm = GetParam().driftPpm;
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  WsClient client;
  ASSERT_EQ(client.Connect(server->Port()), "");

  // t1 and t4 are wall-clock times of the player, t2 and t3 server-clock times from the reply.
  struct Exchange {
    int64_t t1, t2, t3, t4;
  };
  auto exchange = [&] {
    const int64_t t1 = WallMicros();
    client.Send("client/time", {{"client_transmitted", t1}});
    const auto p = client.ReadPayload("server/time");
    return Exchange{p.at("client_transmitted").get<int64_t>(), p.at("server_received"),
                    p.at("server_transmitted"), WallMicros()};
  };
  const auto a = exchange();
  std::this_thread::sleep_for(1s);  // lets the drift show
  const auto b = exchange();

  for (const auto& e : {a, b}) {
    EXPECT_LE(e.t2, e.t3);
    EXPECT_GE((e.t4 - e.t1) - (e.t3 - e.t2), 0);
  }
  // The player's offset estimate from the first exchange, just after the server started.
  const int64_t offset = ((a.t2 - a.t1) + (a.t3 - a.t4)) / 2;
  // E.g. offset 2000 ms: t2 is about t1 + 2000000 and t3 about t4 + 2000000, so the mean is about
  // 2000000 µs; the 100 ms slack covers transit.
  EXPECT_NEAR(offset, GetParam().offsetMs * 1000, 100'000);
  // Server time elapsed over wall time elapsed between the two requests; 200000 ppm should give
  // about 1.2.
  const double rate = static_cast<double>(b.t2 - a.t2) / static_cast<double>(b.t1 - a.t1);
  EXPECT_NEAR(rate, 1 + GetParam().driftPpm * 1e-6, 0.05);
  EXPECT_EQ(server->Stats().timeReplies, 2);
}

INSTANTIATE_TEST_SUITE_P(Clocks, TimeReplyTest,
                         ::testing::Values(ClockCase{0, 0}, ClockCase{2000, 0}, ClockCase{-1500, 0},
                                           ClockCase{0, 200000}));

struct PcmCase {
  int bits;
  int channels;
  friend void PrintTo(const PcmCase& c, std::ostream* os) {
    *os << c.bits << " bits, " << c.channels << " channels";
  }
};

class PcmStreamTest : public ::testing::TestWithParam<PcmCase> {};

// One second in 20 ms chunks at 48000 Hz gives 50 chunks of 960 frames each.
TEST_P(PcmStreamTest, SendsPacedChunksOfTheTone) {
  const auto [bits, channels] = GetParam();
  LineLog lines;
  auto config = BaseConfig(lines);
  config.bitDepth = bits;
  config.channels = channels;
  config.durationS = 1;
  config.clockOffsetMs = 2000;
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  WsClient client;
  ASSERT_EQ(client.Connect(server->Port()), "");
  client.Send("client/hello", kHello);
  // Taken after hello is sent, so with a 2000 ms offset and 500 ms lead the first timestamp is
  // about 2500000 µs later.
  const int64_t wallAtStart = WallMicros();
  const auto start = client.ReadPayload("stream/start");
  EXPECT_EQ(start, Json({{"player",
                          {{"codec", "pcm"},
                           {"sample_rate", 48000},
                           {"channels", channels},
                           {"bit_depth", bits}}}}));
  const auto chunks = ReadStream(client, *server);

  ASSERT_EQ(chunks.size(), 50u);
  // On the server clock, half a second ahead.
  EXPECT_NEAR(chunks[0].timestamp - wallAtStart, 2'500'000, 200'000);
  const int width = bits / 8;
  const auto sent = server->Sent(1);
  ASSERT_EQ(sent.size(), chunks.size());
  for (size_t k = 0; k < chunks.size(); ++k) {
    const auto& c = chunks[k];
    EXPECT_EQ(c.timestamp, chunks[0].timestamp + static_cast<int64_t>(k) * 20000);
    EXPECT_EQ(sent[k].timestampUs, c.timestamp);
    // Never early; late only by what a slow machine adds.
    EXPECT_LE(c.leadUs, 500'000 + 20'000) << k;
    EXPECT_GE(c.leadUs, 500'000 - 300'000) << k;
    // 960 frames times channels times bytes per sample, e.g. 3840 bytes for 16-bit stereo.
    ASSERT_EQ(c.data.size(), static_cast<size_t>(960 * channels * width));
    const auto values = DecodePcm(Bytes(c.data), bits);
    for (int i = 0; i < 960 * channels; ++i) {
      const int32_t value = values[static_cast<size_t>(i)];
      // Interleaved: sample i belongs to frame i / channels, and every channel carries the same
      // tone value.
      const int32_t expected =
          Tone(static_cast<int64_t>(k) * 960 + i / channels, 1000, 48000, 0.5, bits);
      ASSERT_EQ(value, expected) << "chunk " << k << " sample " << i;
      // The record is at 24-bit scale: 16-bit values times 256, 24-bit values times 1.
      ASSERT_EQ(sent[k].samples[i], expected * (1 << (24 - bits)));
    }
  }
  // Paced: the chunks arrive over the second they span, not in one burst.
  const auto spread = chunks.back().leadUs - chunks.front().leadUs;
  EXPECT_LT(std::abs(spread), 300'000);
  // The end line reports all 50 chunks.
  EXPECT_TRUE(lines.WaitFor("stream end #1 chunks=50", kLongTime));
  EXPECT_EQ(server->Stats().streamsEnded, 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, PcmStreamTest,
                         ::testing::Values(PcmCase{16, 2}, PcmCase{24, 2}, PcmCase{16, 1}));

struct DecodedFlac {
  unsigned channels = 0;
  unsigned bits = 0;
  std::vector<unsigned> blockSizes;
  std::vector<int32_t> samples;  // interleaved
  bool error = false;
};

// Feeds the whole string to libFLAC's stream decoder through callbacks on a local context: read
// hands out bytes until none remain, write collects interleaved samples and each frame's block
// size, metadata keeps the STREAMINFO channels and bits, and an error callback or a failed process
// call sets error.
DecodedFlac DecodeFlac(const std::string& stream) {
  struct Context {
    const std::string& in;
    size_t at = 0;
    DecodedFlac out;
  } ctx{stream, 0, {}};
  auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
    auto& c = *static_cast<Context*>(data);
    *bytes = std::min(*bytes, c.in.size() - c.at);
    std::memcpy(buffer, c.in.data() + c.at, *bytes);
    c.at += *bytes;
    // Returning zero bytes, once the string is used up, reports end of stream.
    return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                       : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  };
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                  const FLAC__int32* const buffer[], void* data) {
    auto& out = static_cast<Context*>(data)->out;
    out.blockSizes.push_back(frame->header.blocksize);
    for (unsigned j = 0; j < frame->header.blocksize; ++j) {
      for (unsigned k = 0; k < frame->header.channels; ++k) out.samples.push_back(buffer[k][j]);
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
    auto& out = static_cast<Context*>(data)->out;
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
      out.channels = m->data.stream_info.channels;
      out.bits = m->data.stream_info.bits_per_sample;
    }
  };
  auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    static_cast<Context*>(data)->out.error = true;
  };
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  // The seek, tell, length and eof callbacks are null because the stream is read once, forward.
  FLAC__stream_decoder_init_stream(decoder, read, nullptr, nullptr, nullptr, nullptr, write,
                                   metadata, error, &ctx);
  if (!FLAC__stream_decoder_process_until_end_of_stream(decoder)) ctx.out.error = true;
  FLAC__stream_decoder_delete(decoder);
  return std::move(ctx.out);
}

// Gathers six bits per alphabet character and emits a byte whenever eight are available; it stops
// at the first other character such as '=', so padding's leftover bits are dropped, e.g. four
// characters ending in one '=' yield two bytes from 18 bits.
std::string FromBase64(const std::string& text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char ch : text) {
    const auto value = kAlphabet.find(ch);
    if (value == std::string_view::npos) break;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

class FlacStreamTest : public ::testing::TestWithParam<PcmCase> {};

TEST_P(FlacStreamTest, OneFramePerChunkDecodesToTheTone) {
  const auto [bits, channels] = GetParam();
  LineLog lines;
  auto config = BaseConfig(lines);
  config.codec = "flac";
  config.bitDepth = bits;
  config.channels = channels;
  config.sampleRate = 44100;
  config.toneHz = 440;
  config.amplitude = 0.9;
  config.durationS = 0.51;  // 25 chunks of 882 frames and one of 441
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  const auto [player, chunks] = PlayWholeStream(*server);
  EXPECT_EQ(player.at("codec"), "flac");
  EXPECT_EQ(player.at("sample_rate"), 44100);
  EXPECT_EQ(player.at("bit_depth"), bits);
  const std::string header = FromBase64(player.at("codec_header"));
  // The marker and STREAMINFO alone, flagged as the last block.
  ASSERT_EQ(header.size(), 42u);
  // 4 marker bytes, a 4-byte block header and the 34-byte STREAMINFO make 42.
  EXPECT_EQ(header.substr(0, 4), "fLaC");
  // 0x80 sets the last-block flag with block type 0, STREAMINFO.
  EXPECT_EQ(static_cast<uint8_t>(header[4]), 0x80);
  ASSERT_EQ(chunks.size(), 26u);

  // The header followed by every chunk forms one complete FLAC stream for the decoder.
  std::string stream = header;
  std::vector<unsigned> chunkFrames;
  for (const auto& c : chunks) {
    ASSERT_GE(c.data.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(c.data[0]), 0xFF);  // each chunk starts a frame
    // The second sync byte is 0xF8 or 0xF9, its low bit being the blocking strategy, so that bit
    // is masked off.
    EXPECT_EQ(static_cast<uint8_t>(c.data[1]) & 0xFE, 0xF8);
    stream += c.data;
  }
  const auto decoded = DecodeFlac(stream);
  ASSERT_FALSE(decoded.error);
  EXPECT_EQ(decoded.channels, static_cast<unsigned>(channels));
  EXPECT_EQ(decoded.bits, static_cast<unsigned>(bits));
  // 20 ms at 44100 Hz is 882 frames, and 0.51 s is 22491 frames = 25 * 882 + 441.
  std::vector<unsigned> expectedBlocks(25, 882);
  expectedBlocks.push_back(441);
  EXPECT_EQ(decoded.blockSizes, expectedBlocks);
  ASSERT_EQ(decoded.samples.size(), static_cast<size_t>(22491 * channels));
  for (size_t i = 0; i < decoded.samples.size(); ++i) {
    ASSERT_EQ(decoded.samples[i], Tone(static_cast<int64_t>(i) / channels, 440, 44100, 0.9, bits))
        << i;
  }
  // What the server kept as sent is what a player decodes, at 24-bit scale.
  std::vector<int32_t> kept;
  for (const auto& c : server->Sent(1)) kept.insert(kept.end(), c.samples.begin(), c.samples.end());
  ASSERT_EQ(kept.size(), decoded.samples.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i], decoded.samples[i] * (1 << (24 - bits))) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FlacStreamTest,
                         ::testing::Values(PcmCase{16, 2}, PcmCase{24, 2}, PcmCase{16, 1}));

struct ClickCase {
  std::string codec;
  int bits;
  friend void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.codec << " " << c.bits; }
};

class ClickStreamTest : public ::testing::TestWithParam<ClickCase> {};

// What a player decodes has one full-scale frame per second of stream, and
// its timestamp is a whole second of the server clock.
TEST_P(ClickStreamTest, ClickMarksTheWholeServerSecond) {
  const auto [codec, bits] = GetParam();
  LineLog lines;
  auto config = BaseConfig(lines);
  config.codec = codec;
  config.bitDepth = bits;
  config.click = true;
  config.durationS = 1;
  // With a 1234 ms offset, whole server seconds fall off the wall-clock second grid, so the click
  // must follow the server clock.
  config.clockOffsetMs = 1234;
  config.amplitude = 0.25;
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  const auto [player, chunks] = PlayWholeStream(*server);
  ASSERT_EQ(chunks.size(), 50u);

  std::vector<int32_t> samples;  // interleaved, stereo
  if (codec == "flac") {
    std::string stream = FromBase64(player.at("codec_header"));
    for (const auto& c : chunks) stream += c.data;
    const auto decoded = DecodeFlac(stream);
    ASSERT_FALSE(decoded.error);
    samples = decoded.samples;
  } else {
    for (const auto& c : chunks) {
      const auto values = DecodePcm(Bytes(c.data), bits);
      samples.insert(samples.end(), values.begin(), values.end());
    }
  }
  // One second at 48000 Hz in stereo, the default channel count: 96000 samples.
  ASSERT_EQ(samples.size(), 2u * 48000);
  // The stream starts where a frame falls on a whole microsecond (every 125 µs
  // at 48 kHz), so the frame on the second can be exactly on it.
  EXPECT_EQ(chunks[0].timestamp % 125, 0) << chunks[0].timestamp;
  // Full scale for the depth; the tone at amplitude 0.25 never reaches it, so only click frames
  // equal peak.
  const int32_t peak = (1 << (bits - 1)) - 1;
  int clicks = 0;
  for (size_t f = 0; f < samples.size() / 2; ++f) {
    if (samples[2 * f] != peak) {
      ASSERT_EQ(samples[2 * f], Tone(static_cast<int64_t>(f), 1000, 48000, 0.25, bits)) << f;
      continue;
    }
    ++clicks;
    EXPECT_EQ(samples[2 * f + 1], peak);
    // Its server time into the chunk's second, times the rate: a whole second.
    const int64_t timesRate =
        chunks[f / 960].timestamp % 1'000'000 * 48000 + static_cast<int64_t>(f % 960) * 1'000'000;
    EXPECT_EQ(timesRate % 48'000'000'000, 0) << "frame " << f;
  }
  // Exactly one click in a one-second stream.
  EXPECT_EQ(clicks, 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, ClickStreamTest,
                         ::testing::Values(ClickCase{"pcm", 16}, ClickCase{"flac", 24}));

TEST(TrialServerTest, SendsMetadataStampedWithTheFirstChunk) {
  LineLog lines;
  auto config = BaseConfig(lines);
  // 0.1 s is 5 chunks; server/state comes after stream/start and before the first chunk, stamped
  // with that chunk's timestamp.
  config.durationS = 0.1;
  config.title = "Sine <1>";
  config.artist = "Trial";
  config.album = "Tones";
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  WsClient client;
  ASSERT_EQ(client.Connect(server->Port()), "");
  client.Send("client/hello", kHello);
  client.ReadPayload("stream/start");
  const auto state = client.ReadPayload("server/state");
  const auto chunks = ReadStream(client, *server);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(state, Json({{"metadata",
                          {{"timestamp", chunks[0].timestamp},
                           {"title", "Sine <1>"},
                           {"artist", "Trial"},
                           {"album", "Tones"}}}}));
}

TEST(TrialServerTest, DropsEachConnectionAndListensAgain) {
  LineLog lines;
  auto config = BaseConfig(lines);
  // Each connection drops 0.5 s after its stream starts and the server then stops listening for 1
  // s; two rounds show it listens again on the same port.
  config.dropAfterS = 0.5;
  config.restartAfterS = 1;
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  const auto port = server->Port();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    WsClient client;
    ASSERT_EQ(client.Connect(port), "");
    client.Send("client/hello", kHello);
    client.ReadPayload("stream/start");
    const auto start = std::chrono::steady_clock::now();
    // Reads until the server cuts the connection.
    while (client.Read()) {
    }
    // An abrupt end: no close frame.
    EXPECT_THAT(client.Error(), kAbruptEnd);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    ASSERT_TRUE(lines.WaitFor(fmt::format("disconnected #{} 127.0.0.1:", round), kLongTime));
    ASSERT_TRUE(lines.WaitFor("stopped listening for 1s", kLongTime));

    WsClient refused;
    // While paused the acceptor is closed, so the connect is refused rather than queued.
    EXPECT_EQ(refused.Connect(port),
              fmt::format("dial tcp 127.0.0.1:{}: Connection refused", port));
    // The same port again, because Listen kept the bound port in endpoint.
    ASSERT_TRUE(lines.WaitFor(fmt::format("listening on 127.0.0.1:{}", port), kLongTime));
  }
  // One drop and one connection per round.
  EXPECT_EQ(server->Stats().drops, 2);
  EXPECT_EQ(server->Stats().connections, 2);
}

TEST(TrialServerTest, RefusesPlayersBeyondTheLimitAndOtherPaths) {
  LineLog lines;
  auto config = BaseConfig(lines);
  config.maxConnections = 1;
  auto server = StartServer(config);
  ASSERT_TRUE(server);

  WsClient wrongPath;
  // The 404 counts as rejected but takes no place, so first can still connect under the limit of
  // 1.
  EXPECT_EQ(wrongPath.Connect(server->Port(), "/other"),
            "websocket: bad handshake (HTTP 404 Not Found)");
  EXPECT_TRUE(lines.WaitFor("rejected 127.0.0.1:", kLongTime));
  {
    WsClient first;
    ASSERT_EQ(first.Connect(server->Port()), "");
    WsClient second;
    EXPECT_EQ(second.Connect(server->Port()),
              "websocket: bad handshake (HTTP 503 Service Unavailable)");
    EXPECT_TRUE(lines.WaitFor("too many connections", kLongTime));
  }
  // first closed at the end of the block; once its disconnect is logged its place is free for
  // third.
  ASSERT_TRUE(lines.WaitFor("disconnected #1", kLongTime));
  WsClient third;
  EXPECT_EQ(third.Connect(server->Port()), "");
  // The 404 plus the 503.
  EXPECT_EQ(server->Stats().rejected, 2);
}

TEST(TrialServerTest, StopClosesConnectionsAbruptly) {
  LineLog lines;
  auto server = StartServer(BaseConfig(lines));
  ASSERT_TRUE(server);
  WsClient client;
  ASSERT_EQ(client.Connect(server->Port()), "");
  client.Send("client/hello", kHello);
  client.ReadPayload("stream/start");
  server->Stop();
  // A second Stop must do nothing more.
  server->Stop();
  while (client.Read()) {
  }
  EXPECT_THAT(client.Error(), kAbruptEnd);
  // 0s is enough: Stop joined the server's thread, so the line was already sent.
  EXPECT_TRUE(lines.WaitFor("disconnected #1 127.0.0.1:", 0s));
}

TEST(TrialServerTest, RefusesABadConfiguration) {
  TrialConfig config;
  config.listen = "127.0.0.1:0";
  config.codec = "opus";
  auto server = NewTrialServer(config);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Message(), "invalid codec: opus");
  config.codec = "pcm";
  // A listen address without a colon fails in parsing.
  config.listen = "127.0.0.1";
  server = NewTrialServer(config);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Message(), "invalid listen address: 127.0.0.1");
}

// The executable as a child process with its standard output on a pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2], err[2];
    // Both pipes are close-on-exec; dup2 in the child gives fds 1 and 2 without that flag, so only
    // they survive into the executable.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // argv[0] is the executable path the build supplies.
    args.insert(args.begin(), TRIAL_SERVER_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so its reads see end of file once the child exits.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // A child still running is killed and reaped; Wait sets pid_ to -1, so a waited child is not
  // killed again.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(out_);
    close(err_);
  }

  // The next line of standard output, waiting at most `timeout`.
  std::optional<std::string> Line(std::chrono::milliseconds timeout = kLongTime) {
    // A complete buffered line is returned first; otherwise stdout is polled until data or the
    // deadline, and end of file, a read error or timeout returns nothing while a partial line
    // stays buffered.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const auto n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads stderr to end of file, so it returns only once the child has closed it; the tests call
  // it after Wait.
  std::string Stderr() {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = read(err_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
    return all;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Cleared so the destructor neither signals nor waits again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
};

TEST(TrialServerProcessTest, PrintsThePortAndThePlayersMessages) {
  Child child({"--listen", "127.0.0.1:0", "--codec=flac", "--duration-s", "0.2", "--title", "T"});
  const auto first = child.Line();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->starts_with("listening on 127.0.0.1:")) << *first;
  // The port is the number after the last colon of the first stdout line.
  const auto port = static_cast<uint16_t>(std::stoi(first->substr(first->rfind(':') + 1)));

  WsClient client;
  ASSERT_EQ(client.Connect(port), "");
  client.Send("client/hello", kHello);
  EXPECT_TRUE(client.ReadPayload("stream/start").at("player").contains("codec_header"));
  EXPECT_EQ(client.ReadPayload("server/state").at("metadata").at("title"), "T");
  client.Send("client/state", {{"available", true}});
  client.Send("client/command", {{"controller", {{"command", "next"}}}});
  client.Send("client/goodbye", {{"reason", "shutdown"}});

  std::vector<std::string> wanted = {
      "connected #1",         "recv client/hello",
      "stream start #1 flac", "recv client/state {\"available\":true}",
      "recv client/command",  "recv client/goodbye"};
  // Each wanted text is searched for from where the previous one was found, so the lines must come
  // in this order.
  for (const auto& w : wanted) {
    std::optional<std::string> line;
    while ((line = child.Line()) && line->find(w) == std::string::npos) {
    }
    EXPECT_TRUE(line) << w;
  }
  // SIGTERM must end the server with exit status 0.
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(TrialServerProcessTest, ExitStatusOfBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 for options that cannot be parsed, 1 for a bad configuration or a failed start, 0 for
  // --help.
  const Case cases[] = {
      {{"--bogus", "1"}, 2, "unknown option: --bogus"},
      {{"--lead-ms", "soon"}, 2, "invalid value for --lead-ms: \"soon\""},
      {{"--listen", "127.0.0.1:0", "--bit-depth", "20"}, 1, "invalid bit depth: 20"},
      {{"--listen", "127.0.0.1:0", "--mdns", ""}, 1, "announce by mDNS: failed to create service"},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    EXPECT_EQ(child.Wait(), c.status) << c.args[0];
    // The message is searched for in all of stderr; --help's empty message matches any output.
    EXPECT_NE(child.Stderr().find(c.message), std::string::npos) << c.args[0];
  }
}

}  // namespace
}  // namespace tessavox::trial
