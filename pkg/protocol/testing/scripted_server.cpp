#include "pkg/protocol/testing/scripted_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/testing/wall_clock.h"
#include "pkg/protocol/messages.h"

namespace tessavox::protocol::testing {

using Json = nlohmann::json;
using tessavox::testing::WallMicros;

std::string MessageType(std::string_view text) {
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return "";
  return j["type"].get<std::string>();
}

std::string Envelope(std::string_view type, const Json& payload) {
  return Json{{"type", type}, {"payload", payload}}.dump();
}

void ReplyTime(Peer& peer, std::int64_t t1, std::int64_t t2, std::int64_t t3) {
  (void)peer.WriteText(
      Envelope("server/time",
               {{"client_transmitted", t1}, {"server_received", t2}, {"server_transmitted", t3}}));
}

TimeResponder AnswerAtOnce(std::int64_t offsetUs) {
  return [offsetUs](Peer& peer, int, std::int64_t t1) {
    const std::int64_t now = WallMicros() + offsetUs;
    ReplyTime(peer, t1, now, now);
  };
}

// ---- Conn ----

Json ScriptedServer::Conn::Hello() const { return Json::parse(hello_)["payload"]; }

std::string ScriptedServer::Conn::Next(std::string_view type, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (auto text = messages_.RecvFor(deadline - Clock::now())) {
    if (MessageType(*text) == type) return *text;
  }
  ADD_FAILURE() << "no " << type;
  return "";
}

Json ScriptedServer::Conn::NextPayload(std::string_view type, std::chrono::nanoseconds timeout) {
  const std::string text = Next(type, timeout);
  return text.empty() ? Json() : Json::parse(text)["payload"];
}

std::optional<std::string> ScriptedServer::Conn::NextAny(std::chrono::nanoseconds timeout) {
  return messages_.RecvFor(timeout);
}

std::int64_t ScriptedServer::Conn::ServerMicros() const { return WallMicros() + offsetUs_; }

void ScriptedServer::Conn::Send(std::string_view type, const Json& payload) {
  EXPECT_TRUE(peer_->WriteText(Envelope(type, payload)));
}

void ScriptedServer::Conn::StartPCM(int rate, int channels, int bits) {
  Send("stream/start",
       {{"player",
         {{"codec", "pcm"}, {"sample_rate", rate}, {"channels", channels}, {"bit_depth", bits}}}});
}

void ScriptedServer::Conn::StartFLAC(const std::vector<std::uint8_t>& header, int rate,
                                     int channels, int bits) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  for (std::size_t i = 0; i < header.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, header.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? header[i + k] : 0);
    for (std::size_t k = 0; k < 4; ++k) {
      base64 += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  Send("stream/start", {{"player",
                         {{"codec", "flac"},
                          {"sample_rate", rate},
                          {"channels", channels},
                          {"bit_depth", bits},
                          {"codec_header", base64}}}});
}

void ScriptedServer::Conn::Audio(std::int64_t timestamp, const std::vector<std::uint8_t>& data) {
  EXPECT_TRUE(peer_->WriteFrame(protocol::kAudioChunkFrame, timestamp, data));
}

void ScriptedServer::Conn::Audio(std::int16_t value, int frames, int channels,
                                 std::chrono::microseconds lead) {
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(frames * channels) * 2);
  for (int i = 0; i < frames * channels; ++i) {
    data.push_back(static_cast<std::uint8_t>(value & 0xFF));
    data.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  }
  Audio(ServerMicros() + lead.count(), data);
}

// ---- ScriptedServer ----

std::unique_ptr<ScriptedServer> ScriptedServer::Start(Options options) {
  std::unique_ptr<ScriptedServer> s(new ScriptedServer(std::move(options)));
  auto started = Server::Start(
      {.OnConnection = [raw = s.get()](const std::shared_ptr<Peer>& peer) { raw->serve(peer); }});
  if (!started) {
    ADD_FAILURE() << started.error().Message();
    return nullptr;
  }
  s->server_ = std::move(*started);
  return s;
}

ScriptedServer::~ScriptedServer() { server_.reset(); }

std::int64_t ScriptedServer::ServerMicros() const { return WallMicros() + options_.OffsetUs; }

std::shared_ptr<ScriptedServer::Conn> ScriptedServer::Accept(std::chrono::nanoseconds timeout) {
  return conns_.RecvFor(timeout).value_or(nullptr);
}

void ScriptedServer::serve(const std::shared_ptr<Peer>& peer) {
  auto conn = std::make_shared<Conn>();
  conn->peer_ = peer;
  conn->offsetUs_ = options_.OffsetUs;
  auto hello = AnswerHello(*peer);
  if (!hello) return;
  conn->hello_ = std::move(*hello);
  (void)conns_.TrySend(std::shared_ptr<Conn>(conn));
  int n = 0;
  // Ends when the connection or the server does.
  while (auto m = peer->Read(std::chrono::hours(1))) {
    if (m->Binary) continue;
    if (MessageType(m->Data) == "client/time") {
      const Json j = Json::parse(m->Data);
      options_.Time(*peer, ++n, j["payload"]["client_transmitted"].get<std::int64_t>());
      continue;
    }
    (void)conn->messages_.TrySend(std::move(m->Data));
  }
}

}  // namespace tessavox::protocol::testing
