/*
 * Tests the protocol client against an in-process WebSocket test server. The areas covered are the
 * handshake and its failures, dialing directly or through an HTTP CONNECT proxy, the exact text of
 * outgoing messages, keep-alive pings and read deadlines, closing, routing of inbound text and
 * binary messages to the client's queues, what happens when those queues are full, and the names
 * of the threads the client starts. Most tests go through connect(), which starts a server that
 * answers the hello, builds a client from makeConfig, connects, accepts the server side and reads
 * the first client/state. The client reads on its own thread, so tests order themselves with
 * Session::sync: it sends a marker message of an unknown type and waits until the reader logs it,
 * which means everything sent earlier has been handled. drain, linesOf and expectLines then check
 * that nothing beyond what a case expects was queued or logged.
 */
#include "pkg/protocol/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/testing/log_capture.h"
#include "pkg/base/testing/scoped_env.h"
#include "pkg/protocol/testing/thread_census.h"
#include "pkg/protocol/testing/ws_test_server.h"
#include "pkg/task/task.h"
#include "pkg/task/ticker.h"

namespace tessavox::protocol {
namespace {

namespace wst = tessavox::protocol::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the baseline configuration the tests start from. HelloText and HelloUpgradeAndFirstState
// compare against these exact values, so a change here means changing the JSON those tests expect.
Config makeConfig(const std::string& addr) {
  Config c;
  c.ServerAddr = addr;
  c.ClientID = "client-1";
  c.Name = "Test Player";
  c.Version = 1;
  c.DeviceInfo = {"Board", "Acme", "0.1.0"};
  // Sent as player@v1_support in the hello. The format fields are codec, channels, sample rate and
  // bit depth, in the order HelloText expects them.
  c.PlayerV1Support = {.SupportedFormats = {{"pcm", 2, 48000, 16}},
                       .BufferCapacity = 1048576,
                       .SupportedCommands = {"volume", "mute"}};
  // While this pointer is set, the hello lists artwork@v1 and carries artwork@v1_support. The
  // Roles case that resets it shows both going away.
  c.ArtworkV1Support = std::make_shared<const ArtworkV1Support>(
      ArtworkV1Support{.Channels = {{"album", "jpeg", 600, 600}}});
  // These two values reach every client/state: required_lead_time_ms and min_buffer_ms both come
  // out as 150, and static_delay_ms as 20. ExactMessages shows they win even over the values
  // passed to SendState.
  c.BufferMs = 150;
  c.StaticDelayMs = 20;
  return c;
}

// Builds a binary message in the layout the client parses: one type byte, the timestamp as eight
// big-endian bytes, then the data. For example, frame(4, 1234, "abc") gives 0x04, then 00 00 00 00
// 00 00 04 D2 (1234 is 0x4D2), then "abc", 12 bytes in all. A negative timestamp goes through
// uint64, so -1 becomes eight 0xFF bytes.
std::string frame(std::uint8_t type, std::int64_t timestamp, std::string_view data = {}) {
  std::string out(1, static_cast<char>(type));
  // Shifts of 56, 48, down to 0 emit exactly eight bytes, the most significant first.
  for (int shift = 56; shift >= 0; shift -= 8) {
    out += static_cast<char>((static_cast<std::uint64_t>(timestamp) >> shift) & 0xFF);
  }
  out += data;
  return out;
}

// The span points into s rather than copying it, so s must still be alive wherever the span is
// used. Every call here uses the span within the same full expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A server that answers every hello, and a client connected to it.
struct Session {
  // Owns the test server; the client's connection ends up on one of its peers.
  std::unique_ptr<wst::Server> server;
  std::unique_ptr<Client> client;
  // The server's side of the client's connection; null if Accept failed, so tests check it before
  // use.
  std::shared_ptr<wst::Peer> peer;
  // The client/state the client sends right after the handshake, or empty if none was read.
  std::string firstState;
  // Counts sync calls so each one sends a marker with a new name.
  int markers = 0;

  // Sends a message that the reader only logs and waits until it has been
  // logged: everything sent before it has been handled.
  bool sync(const base::LogCapture& log) {
    // Numbering makes each marker unique, so WaitFor cannot be satisfied by the line an earlier
    // sync left in the same capture.
    const std::string type = fmt::format("test/marker-{}", ++markers);
    if (!peer->WriteText(fmt::format(R"({{"type":"{}"}})", type))) return false;
    // The client logs "Unknown message type: " plus the type for types it does not route, as the
    // "unknown types" routing case shows. This returns false if the write fails or the line does
    // not appear within kPatience.
    return log.WaitFor("Unknown message type: " + type, wst::kPatience);
  }
};

// tweak edits the configuration before the client is built. beforeHello runs in the server's
// connection handler before the hello is answered, for example to stop the peer from answering
// pings. Failures here are only EXPECTs, so callers must check s.peer themselves.
Session connect(const std::function<void(Config&)>& tweak = {},
                const std::function<void(wst::Peer&)>& beforeHello = {}) {
  Session s;
  // beforeHello is captured by value, so the handler holds its own copy of the function and does
  // not refer to the caller's argument after connect returns.
  s.server = *wst::Server::Start({.OnConnection = [beforeHello](const auto& p) {
    if (beforeHello) beforeHello(*p);
    wst::AnswerHello(*p);
  }});
  Config config = makeConfig(s.server->Addr());
  if (tweak) tweak(config);
  s.client = NewClient(config);
  // Connect returns only after the hello exchange; the handshake failure cases show it failing on
  // a bad or missing reply.
  const auto st = s.client->Connect();
  EXPECT_TRUE(st) << st.error().Message();
  s.peer = s.server->Accept();
  // Reading the first client/state here takes it out of the way, so later Reads in a test see only
  // the messages the test provokes.
  if (s.peer) s.firstState = s.peer->ReadType("client/state").value_or("");
  return s;
}

// Takes what is queued, to check that nothing else was.
struct Queued {
  // One count per client queue. Defaulted equality lets a test compare the whole result with
  // Queued{} or Queued{.state = 1}.
  std::size_t audio = 0, artwork = 0, control = 0, time = 0, start = 0, clear = 0, end = 0,
              state = 0, group = 0;
  bool operator==(const Queued&) const = default;
};

// Empties all nine queues with TryRecv, counting what it removes. Because it removes elements, a
// second call with no new traffic returns all zeros.
Queued drain(Client& c) {
  Queued q;
  while (c.AudioChunks.TryRecv()) ++q.audio;
  while (c.ArtworkChunks.TryRecv()) ++q.artwork;
  while (c.ControlMsgs.TryRecv()) ++q.control;
  while (c.TimeSyncResp.TryRecv()) ++q.time;
  while (c.StreamStart.TryRecv()) ++q.start;
  while (c.StreamClear.TryRecv()) ++q.clear;
  while (c.StreamEnd.TryRecv()) ++q.end;
  while (c.ServerState.TryRecv()) ++q.state;
  while (c.GroupUpdate.TryRecv()) ++q.group;
  return q;
}

// Lines logged without the markers.
std::vector<std::string> linesOf(const base::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& line : log.Lines()) {
    // Drops the lines that sync markers caused, so expectations list only the lines the test's own
    // messages produced.
    if (!line.starts_with("Unknown message type: test/marker-")) out.push_back(line);
  }
  return out;
}

// Expected lines; one ending in '*' stands for any line with that prefix.
void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // The sizes must match before the loop indexes got by want's indices; on a mismatch the message
  // prints every line that was captured.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A want ending in '*' is a prefix match, so "Failed to parse JSON message: *" accepts any
    // parser error text. An empty want is compared exactly.
    if (!want[i].empty() && want[i].back() == '*') {
      EXPECT_THAT(got[i], StartsWith(want[i].substr(0, want[i].size() - 1)));
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

// ---- Handshake ----

TEST(ClientHandshake, HelloUpgradeAndFirstState) {
  // The capture starts before connect so the connecting and handshake lines are recorded.
  base::LogCapture log;
  Session s = connect();
  ASSERT_TRUE(s.peer);
  // The client builds its URL from ServerAddr with the ws scheme and the /tessavox path.
  EXPECT_TRUE(log.Contains(fmt::format("Connecting to ws://{}/tessavox", s.server->Addr())));
  EXPECT_TRUE(log.Contains("Handshake complete with server"));

  // The opening handshake: our path, no subprotocol, no compression, no
  // extra headers.
  EXPECT_EQ(s.peer->Target(), "/tessavox");
  // Host carries the address exactly as configured.
  EXPECT_EQ(s.peer->Header("Host"), s.server->Addr());
  std::set<std::string> names;
  for (const auto& [name, value] : s.peer->RequestHeaders()) names.insert(name);
  // The header names must be exactly these five. Any extra, such as a subprotocol or an extensions
  // header, fails the test.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version"}));

  // Defaults for the first state are available, synchronized, volume 100 and not muted. The delay
  // fields come from StaticDelayMs and BufferMs, and the message ends with a newline.
  EXPECT_EQ(
      s.firstState,
      R"({"type":"client/state","payload":{"available":true,"player":{"state":"synchronized",)"
      R"("volume":100,"muted":false,"static_delay_ms":20,"required_lead_time_ms":150,)"
      R"("min_buffer_ms":150}}})"
      "\n");
}

// The server gets no connection handler here, so the test itself accepts and answers the hello.
TEST(ClientHandshake, HelloText) {
  auto server = *wst::Server::Start();
  auto client = NewClient(makeConfig(server->Addr()));
  // Connect blocks until server/hello arrives, so it runs on a task while this thread reads the
  // hello and answers it.
  task::Task connect([&] { EXPECT_TRUE(client->Connect()); });
  auto peer = server->Accept();
  ASSERT_TRUE(peer);
  // AnswerHello returns the client/hello text it read. The expected JSON fixes field names, field
  // order, the order of the roles and the trailing newline.
  EXPECT_EQ(
      wst::AnswerHello(*peer),
      R"({"type":"client/hello","payload":{"client_id":"client-1","name":"Test Player",)"
      R"("version":1,"supported_roles":["player@v1","metadata@v1","controller@v1","artwork@v1"],)"
      R"("device_info":{"product_name":"Board","manufacturer":"Acme","software_version":"0.1.0"},)"
      R"("player@v1_support":{"supported_formats":[{"codec":"pcm","channels":2,)"
      R"("sample_rate":48000,"bit_depth":16}],"buffer_capacity":1048576,)"
      R"("supported_commands":["volume","mute"]},"artwork@v1_support":{"channels":[)"
      R"({"source":"album","format":"jpeg","media_width":600,"media_height":600}]}}})"
      "\n");
}

// Each case edits the configuration and checks the roles and support sections the hello carries.
// When SupportedRoles is left alone the defaults are player, metadata and controller, plus artwork
// and visualizer when their support is set. The player section follows the role list and is
// matched exactly, so "Player@v1" brings no player section. The artwork section follows the
// configured pointer, which is still set in the "only metadata" case.
TEST(ClientHandshake, Roles) {
  struct Case {
    std::string name;
    std::function<void(Config&)> tweak;
    std::vector<std::string> roles;
    bool playerSupport;
    bool artworkSupport;
    bool visualizerSupport;
  };
  const Case cases[] = {
      {"defaults without artwork",
       [](Config& c) { c.ArtworkV1Support.reset(); },
       {"player@v1", "metadata@v1", "controller@v1"},
       true,
       false,
       false},
      {"defaults with visualizer",
       [](Config& c) { c.VisualizerV1Support = std::make_shared<const VisualizerV1Support>(); },
       {"player@v1", "metadata@v1", "controller@v1", "artwork@v1", "visualizer@v1"},
       true,
       true,
       true},
      {"only metadata",
       [](Config& c) { c.SupportedRoles = {"metadata@v1"}; },
       {"metadata@v1"},
       false,
       true,
       false},
      {"player role spelled otherwise",
       [](Config& c) { c.SupportedRoles = {"Player@v1"}; },
       {"Player@v1"},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the one hello from the server's handler thread. TrySend never blocks that handler.
    task::Chan<std::string> hellos(1);
    auto server = *wst::Server::Start({.OnConnection = [&](const auto& p) {
      if (auto hello = wst::AnswerHello(*p)) hellos.TrySend(std::move(*hello));
    }});
    Config config = makeConfig(server->Addr());
    c.tweak(config);
    auto client = NewClient(config);
    ASSERT_TRUE(client->Connect());
    // Waits up to kPatience for the handler to pass the hello on.
    const auto hello = hellos.RecvFor(wst::kPatience);
    ASSERT_TRUE(hello);
    const auto payload = Json::parse(*hello)["payload"];
    EXPECT_EQ(payload["supported_roles"].get<std::vector<std::string>>(), c.roles);
    EXPECT_EQ(payload.contains("player@v1_support"), c.playerSupport);
    EXPECT_EQ(payload.contains("artwork@v1_support"), c.artworkSupport);
    EXPECT_EQ(payload.contains("visualizer@v1_support"), c.visualizerSupport);
    EXPECT_TRUE(payload.contains("device_info"));
  }
}

// Connect accepts any reply whose type is server/hello: no payload, a null or empty payload,
// unknown fields or another version. The last reply is accepted even with its keys in other cases,
// while "envelope without type" below fails, so envelope keys are matched without regard to case.
TEST(ClientHandshake, AnyServerHelloIsAccepted) {
  const std::string replies[] = {
      R"({"type":"server/hello"})",
      R"({"type":"server/hello","payload":null})",
      R"({"type":"server/hello","payload":{}})",
      R"({"type":"server/hello","payload":{"version":99,"active_roles":["x@v9"],"extra":[1,{}]}})",
      R"({"TYPE":"server/hello","Payload":{"Server_ID":"s","connection_reason":""}})",
  };
  for (const auto& reply : replies) {
    auto server =
        *wst::Server::Start({.OnConnection = [&](const auto& p) { wst::AnswerHello(*p, reply); }});
    auto client = NewClient(makeConfig(server->Addr()));
    const auto st = client->Connect();
    EXPECT_TRUE(st) << reply << ": " << st.error().Message();
  }
}

// Each case scripts what the server does after the client's hello. Connect must fail with the
// given message, which is "handshake failed: " followed by the cause's message. It must also leave
// the client closed: Done fired, exactly one "Connection closed", and later sends failing with
// ErrNotConnected.
TEST(ClientHandshake, Failures) {
  struct Case {
    std::string name;
    std::function<void(wst::Peer&)> script;
    std::string want;  // a trailing '*' matches any rest
    std::function<void(Config&)> tweak = {};
  };
  // reply(text) makes a script that reads the client's hello, then writes text.
  const auto reply = [](std::string text) {
    return [text](wst::Peer& p) {
      p.Read();
      EXPECT_TRUE(p.WriteText(text));
    };
  };
  // "envelope without type" shows the missing type reported as empty. A binary frame counts as an
  // unparsable hello. A version given as a string is reported with the field that failed to
  // decode.
  const Case cases[] = {
      {"stream start first", reply(R"({"type":"stream/start","payload":{}})"),
       "handshake failed: expected server/hello, got stream/start"},
      {"envelope without type", reply(R"({"payload":{}})"),
       "handshake failed: expected server/hello, got "},
      {"not JSON", reply("hello"), "handshake failed: failed to parse server/hello: *"},
      {"binary first",
       [](wst::Peer& p) {
         p.Read();
         EXPECT_TRUE(p.WriteFrame(4, 1, bytes("abc")));
       },
       "handshake failed: failed to parse server/hello: *"},
      {"payload that does not fit", reply(R"({"type":"server/hello","payload":{"version":"one"}})"),
       "handshake failed: failed to decode server/hello payload: \"version\": cannot read text as "
       "integer"},
      {"silence", [](wst::Peer& p) { p.Read(); },
       "handshake failed: failed to read server/hello: i/o timeout",
       [](Config& c) { c.TestTiming.HelloWait = 300ms; }},
      {"close frame",
       [](wst::Peer& p) {
         p.Read();
         EXPECT_TRUE(p.Close());
       },
       "handshake failed: failed to read server/hello: *"},
      {"connection dropped",
       [](wst::Peer& p) {
         p.Read();
         p.Kill();
       },
       "handshake failed: failed to read server/hello: *"},
      {"hello cannot be written", [](wst::Peer& p) { p.Read(1s); },
       "handshake failed: failed to send client/hello: i/o timeout",
       [](Config& c) { c.TestTiming.WriteWait = 0ns; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = *wst::Server::Start({.OnConnection = [&](const auto& p) { c.script(*p); }});
    Config config = makeConfig(server->Addr());
    if (c.tweak) c.tweak(config);
    auto client = NewClient(config);
    base::LogCapture log;
    // Only the "silence" case is timed: Connect must wait out the 300 ms HelloWait before failing.
    const auto start = Clock::now();
    const auto st = client->Connect();
    ASSERT_FALSE(st);
    expectLines({st.error().Message()}, {c.want});
    ASSERT_NE(st.error().Cause(), nullptr);
    // Cause holds the inner error; the outer message is that message with the prefix added.
    EXPECT_EQ("handshake failed: " + st.error().Cause()->Message(), st.error().Message());
    if (c.name == "silence") {
      EXPECT_GE(Clock::now() - start, 300ms);
    }
    // Even a failed handshake closes the connection it opened, and does so once.
    EXPECT_EQ(log.Count("Connection closed"), 1);
    EXPECT_FALSE(log.Contains("Handshake complete"));
    EXPECT_TRUE(client->Done().Fired());
    const auto sent = client->SendGoodbye("shutdown");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(base::ErrNotConnected()));
  }
}

// ---- Dial ----

TEST(ClientDial, Failures) {
  // Four ways the connection fails before any handshake: nothing listening, an upgrade rejected
  // with 404, an upgrade that stalls, and an address that cannot be parsed.
  auto rejecting = *wst::Server::Start({.RejectStatus = 404});
  auto stalling = *wst::Server::Start({.StallUpgrade = true});
  std::string refused;
  {
    // The server goes away at the end of the block, leaving an address the test expects to be
    // refused.
    auto gone = *wst::Server::Start();
    refused = gone->Addr();
  }
  struct Case {
    std::string addr;
    std::string want;
    // Cases use the client's default handshakeTimeout unless they set their own; the stalling case
    // lowers it to 300 ms so the test does not wait out the default.
    std::chrono::nanoseconds timeout = handshakeTimeout;
  };
  const Case cases[] = {
      {refused, "dial failed: dial tcp " + refused + ": Connection refused"},
      {rejecting->Addr(), "dial failed: websocket: bad handshake (HTTP 404 Rejected)"},
      {stalling->Addr(), "dial failed: i/o timeout", 300ms},
      {"bad host:1", "dial failed: invalid server address \"bad host:1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Config config = makeConfig(c.addr);
    config.TestTiming.HandshakeTimeout = c.timeout;
    auto client = NewClient(config);
    base::LogCapture log;
    const auto start = Clock::now();
    const auto st = client->Connect();
    ASSERT_FALSE(st);
    expectLines({st.error().Message()}, {c.want});
    // Only cases with a short timeout are timed; the others fail without waiting for one.
    if (c.timeout < 1s) {
      EXPECT_GE(Clock::now() - start, c.timeout);
    }
    // Never connected: nothing to close.
    EXPECT_FALSE(client->Done().Fired());
    // Close on a client that never connected logs no "Connection closed".
    client->Close();
    EXPECT_FALSE(log.Contains("Connection closed"));
    EXPECT_TRUE(client->SendState({}).error().Is(base::ErrNotConnected()));
  }
}

// HTTP_PROXY points at a CONNECT proxy with credentials in its userinfo. The lowercase variables
// are emptied, and NO_PROXY names only an unrelated host, so the server's name goes through the
// proxy.
TEST(ClientDial, ThroughHTTPProxy) {
  auto server = *wst::Server::Start({.OnConnection = [](const auto& p) { wst::AnswerHello(*p); }});
  auto proxy = *wst::ConnectProxy::Start({.ForwardTo = server->Addr()});
  tessavox::testing::ScopedEnv env;
  env.Set("HTTP_PROXY", "http://u:pw@" + proxy->Addr())
      .Set("http_proxy", "")
      .Set("NO_PROXY", "other.test")
      .Set("no_proxy", "");

  // A name the client never resolves itself: the proxy tunnels it.
  const std::string addr = fmt::format("tessavox-server.test:{}", server->Port());
  auto client = NewClient(makeConfig(addr));
  const auto st = client->Connect();
  ASSERT_TRUE(st) << st.error().Message();
  const auto request = proxy->WaitRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Method, "CONNECT");
  EXPECT_EQ(request->Target, addr);
  // The CONNECT carries exactly Host and a Basic Proxy-Authorization built from the userinfo in
  // HTTP_PROXY.
  EXPECT_EQ(request->RequestHeaders,
            (wst::Headers{{"Host", addr}, {"Proxy-Authorization", "Basic dTpwdw=="}}));
  auto peer = server->Accept();
  ASSERT_TRUE(peer);
  // Through the tunnel, the WebSocket Host header is still the name as configured, not a resolved
  // address.
  EXPECT_EQ(peer->Header("Host"), addr);
  EXPECT_TRUE(peer->ReadType("client/state"));

  // Loopback goes direct.
  auto direct = NewClient(makeConfig(server->Addr()));
  ASSERT_TRUE(direct->Connect());
  EXPECT_FALSE(proxy->WaitRequest(200ms));
}

TEST(ClientDial, ProxyRefuses) {
  // The proxy rejects with 403 before forwarding anywhere, so ForwardTo is never used.
  auto proxy = *wst::ConnectProxy::Start({.ForwardTo = "127.0.0.1:1", .RejectStatus = 403});
  tessavox::testing::ScopedEnv env;
  // HTTP_PROXY without a scheme is still used as the proxy.
  env.Set("HTTP_PROXY", proxy->Addr()).Set("NO_PROXY", "").Set("no_proxy", "");
  auto client = NewClient(makeConfig("tessavox-server.test:8927"));
  const auto st = client->Connect();
  ASSERT_FALSE(st);
  // A proxy's refusal becomes a dial error with the proxyconnect prefix and the status line.
  EXPECT_EQ(st.error().Message(), "dial failed: proxyconnect: proxy answered 403 Rejected");
}

// ---- Senders ----

TEST(ClientSend, ExactMessages) {
  Session s = connect();
  ASSERT_TRUE(s.peer);
  struct Case {
    std::function<base::Status(Client&)> send;
    std::string want;
  };
  // SendState leaves out volume 0 but writes muted true. It replaces the delay values 7, 8 and 9
  // given here with the configured 20, 150 and 150.
  const Case cases[] = {
      // The delay fields always come from the configuration.
      {[](Client& c) {
         return c.SendState({.State = "synchronized",
                             .Volume = 0,
                             .Muted = true,
                             .StaticDelayMs = 7,
                             .RequiredLeadTimeMs = 8,
                             .MinBufferMs = 9});
       },
       R"({"type":"client/state","payload":{"available":true,"player":{"state":"synchronized",)"
       R"("muted":true,"static_delay_ms":20,"required_lead_time_ms":150,"min_buffer_ms":150}}})"
       "\n"},
      {[](Client& c) { return c.SendTimeSync(1700000000123456); },
       "{\"type\":\"client/time\",\"payload\":{\"client_transmitted\":1700000000123456}}\n"},
      {[](Client& c) { return c.SendGoodbye("shutdown"); },
       "{\"type\":\"client/goodbye\",\"payload\":{\"reason\":\"shutdown\"}}\n"},
      {[](Client& c) {
         // Send wraps any payload in the type/payload envelope and ends it with a newline.
         return c.Send("client/command", Json{{"controller", {{"command", "next"}}}});
       },
       "{\"type\":\"client/command\",\"payload\":{\"controller\":{\"command\":\"next\"}}}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.send(*s.client));
    const auto got = s.peer->Read();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Binary);
    EXPECT_EQ(got->Data, c.want);
  }
  // A payload holding NaN makes Send report failure.
  EXPECT_FALSE(s.client->Send("x", Json(std::nan(""))));
}

// ---- Keep-alive and deadlines ----

TEST(ClientKeepAlive, PingsEveryPeriod) {
  // The first ping must come at least one period after a start taken before connecting.
  constexpr auto kPeriod = 300ms;
  const auto start = Clock::now();
  Session s = connect([&](Config& c) { c.TestTiming.PingPeriod = kPeriod; });
  ASSERT_TRUE(s.peer);
  const auto first = s.peer->WaitPing();
  ASSERT_TRUE(first);
  EXPECT_GE(*first - start, kPeriod);
  ASSERT_TRUE(s.peer->WaitPing());
  ASSERT_TRUE(s.peer->WaitPing());
  const auto fourth = s.peer->WaitPing();
  ASSERT_TRUE(fourth);
  // Arrival jitter aside, three periods: neither bursts nor extra pings.
  EXPECT_GE(*fourth - *first, 3 * kPeriod - kPeriod / 2);
  EXPECT_FALSE(s.client->Done().Fired());
}

// A reader that waits for room holds the pings up no more than the io thread
// is: they keep their period.
TEST(ClientKeepAlive, PingsGoOnWhileTheReaderWaits) {
  // StreamStart holds one element, so the second stream/start leaves the reader waiting for room
  // and the marker behind it unread.
  constexpr auto kPeriod = 50ms;
  Session s = connect([&](Config& c) { c.TestTiming.PingPeriod = kPeriod; });
  ASSERT_TRUE(s.peer);
  base::LogCapture log;
  // One more than StreamStart holds, and a marker the waiting reader leaves.
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"stream/start","payload":{}})"));
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"stream/start","payload":{}})"));
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"test/marker-1"})"));
  // The marker must not appear within five periods, proving the reader is held.
  EXPECT_FALSE(log.WaitFor("test/marker-1", 5 * kPeriod));
  // Discards the pings already recorded, so the four counted next all arrive while the reader is
  // held.
  while (s.peer->WaitPing(0ns)) {
  }
  const auto first = s.peer->WaitPing();
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.peer->WaitPing());
  // Still held after four more pings: the pings did not depend on the reader.
  EXPECT_FALSE(log.Contains("test/marker-1"));
  // Taking the first stream/start makes room, and the reader goes on to the marker.
  ASSERT_TRUE(s.client->StreamStart.TryRecv());
  EXPECT_TRUE(log.WaitFor("test/marker-1", wst::kPatience));
}

// The pings end with the client: none reaches the server after Close, and a
// client whose next ping is far off is destroyed at once.
TEST(ClientKeepAlive, NoPingAfterClose) {
  // The first part checks that no ping arrives within ten periods (200 ms) after Close and the end
  // of the connection.
  constexpr auto kPeriod = 20ms;
  Session s = connect([&](Config& c) { c.TestTiming.PingPeriod = kPeriod; });
  ASSERT_TRUE(s.peer);
  ASSERT_TRUE(s.peer->WaitPing());
  s.client->Close();
  ASSERT_TRUE(s.peer->WaitEnded());
  while (s.peer->WaitPing(0ns)) {
  }
  EXPECT_FALSE(s.peer->WaitPing(10 * kPeriod));

  // With the next ping an hour away, destroying the client must still finish within kPatience, so
  // the wait for the next ping is cut short.
  Session idle = connect([](Config& c) { c.TestTiming.PingPeriod = 1h; });
  ASSERT_TRUE(idle.peer);
  const auto start = Clock::now();
  idle.client.reset();
  EXPECT_LT(Clock::now() - start, wst::kPatience);
  EXPECT_EQ(idle.peer->PingsReceived(), 0);
}

TEST(ClientKeepAlive, PongsRenewTheReadDeadline) {
  // Pings every 100 ms and a read deadline of one second: as long as pongs come back, each renews
  // the deadline and the client stays open for three seconds.
  Session s = connect([](Config& c) {
    c.TestTiming.PingPeriod = 100ms;
    c.TestTiming.PongWait = 1s;
  });
  ASSERT_TRUE(s.peer);
  EXPECT_FALSE(s.client->Done().WaitFor(3s));
  // Three seconds at a 100 ms period leaves ample margin over five pings.
  EXPECT_GE(s.peer->PingsReceived(), 5);
}

TEST(ClientKeepAlive, ReadDeadlineEndsAPeerThatNeverAnswersPings) {
  base::LogCapture log;
  const auto start = Clock::now();
  // The peer stops answering pings before the hello is answered, so no pong ever renews the 800 ms
  // read deadline.
  Session s = connect(
      [](Config& c) {
        c.TestTiming.PingPeriod = 100ms;
        c.TestTiming.PongWait = 800ms;
      },
      [](wst::Peer& p) { p.SetAnswerPings(false); });
  ASSERT_TRUE(s.peer);
  // Audio keeps arriving all the while: only pongs renew the deadline.
  task::Task audio([peer = s.peer] {
    // Writes an audio frame about every 20 ms until the connection ends; WaitEnded(20ms) doubles
    // as the pause between frames.
    for (std::int64_t ts = 0; !peer->WaitEnded(20ms); ++ts)
      (void)peer->WriteFrame(4, ts, bytes("pcm"));
  });
  int chunks = 0;
  // Takes audio as it comes so the reader never waits for room in AudioChunks; Recv returns false
  // once Done fires.
  task::Task consumer([&] {
    while (s.client->AudioChunks.Recv(s.client->Done())) ++chunks;
  });
  ASSERT_TRUE(s.client->Done().WaitFor(wst::kPatience));
  // The deadline cannot run out before PongWait has passed since connecting.
  EXPECT_GE(Clock::now() - start, 800ms);
  consumer.Join();
  EXPECT_GT(chunks, 0);
  EXPECT_GE(s.peer->PingsReceived(), 1);
  const auto ending = s.peer->WaitEnded();
  ASSERT_TRUE(ending);
  // The client ends the connection without a close frame and logs the read timeout before
  // "Connection closed".
  EXPECT_FALSE(ending->CloseFrame);
  EXPECT_TRUE(log.WaitFor("Read error: i/o timeout", wst::kPatience));
  EXPECT_TRUE(log.WaitFor("Connection closed", wst::kPatience));
}

TEST(ClientKeepAlive, ReadLimit) {
  struct Case {
    std::size_t size;
    bool fits;
  };
  // A message of exactly readLimit bytes, header included, is read. One byte more ends the
  // connection with a read error and queues nothing.
  for (const auto& c : {Case{readLimit, true}, Case{readLimit + 1, false}}) {
    SCOPED_TRACE(c.size);
    base::LogCapture log;
    Session s = connect();
    ASSERT_TRUE(s.peer);
    // The data is sized so header plus data equals c.size. For the oversize case the write may
    // fail once the client has closed, so a failed write counts only when the message should fit.
    ASSERT_TRUE(s.peer->WriteFrame(4, 7, bytes(std::string(c.size - kFrameHeaderSize, 'x'))) ||
                !c.fits);
    if (c.fits) {
      const auto chunk = s.client->AudioChunks.RecvFor(wst::kPatience);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->Data.size(), c.size - kFrameHeaderSize);
      // sync and a Done still unfired show the connection survived the largest allowed message.
      EXPECT_TRUE(s.sync(log));
      EXPECT_FALSE(s.client->Done().Fired());
    } else {
      EXPECT_TRUE(s.client->Done().WaitFor(wst::kPatience));
      EXPECT_TRUE(log.WaitFor("Read error: ", wst::kPatience));
      EXPECT_EQ(s.client->AudioChunks.Size(), 0u);
    }
  }
}

// ---- Close and Done ----

TEST(ClientClose, OrderlyClose) {
  base::LogCapture log;
  Session s = connect();
  ASSERT_TRUE(s.peer);
  // Done is taken before Close, so the check below uses a handle obtained while the client was
  // open.
  const auto done = s.client->Done();
  EXPECT_FALSE(done.Fired());
  // Once the pong is back the reader is inside a read.
  ASSERT_TRUE(s.peer->Ping());
  ASSERT_TRUE(s.peer->WaitPong());
  s.client->Close();
  // Close fires Done before it returns.
  EXPECT_TRUE(done.Fired());
  // No close frame: the connection just ends.
  const auto ending = s.peer->WaitEnded();
  ASSERT_TRUE(ending);
  EXPECT_FALSE(ending->CloseFrame);
  // A second Close adds nothing; the log still has one "Connection closed".
  s.client->Close();
  const auto sent = s.client->SendGoodbye("shutdown");
  ASSERT_FALSE(sent);
  // After Close, sending fails with the ErrNotConnected error, whose message is "not connected".
  EXPECT_EQ(sent.error().Message(), "not connected");
  EXPECT_TRUE(sent.error().Is(base::ErrNotConnected()));
  s.client.reset();  // joins the reader
  EXPECT_EQ(log.Count("Connection closed"), 1);
  // The read that Close cut short is logged once as a read error.
  EXPECT_EQ(log.Count("Read error: "), 1);
}

// Each way the server ends the connection closes the client without any call from the test: Done
// fires, a read error and "Connection closed" are logged, and sends fail with ErrNotConnected.
TEST(ClientClose, LostConnectionClosesTheClient) {
  struct Case {
    std::string name;
    std::function<void(wst::Peer&)> end;
  };
  const Case cases[] = {
      {"dropped", [](wst::Peer& p) { p.Kill(); }},
      {"close frame", [](wst::Peer& p) { EXPECT_TRUE(p.Close()); }},
      // A text message must be UTF-8: anything else fails the connection.
      {"text that is not UTF-8",
       [](wst::Peer& p) { EXPECT_TRUE(p.WriteText("{\"type\":\"\xFF\"}")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    Session s = connect();
    ASSERT_TRUE(s.peer);
    c.end(*s.peer);
    EXPECT_TRUE(s.client->Done().WaitFor(wst::kPatience));
    EXPECT_TRUE(log.WaitFor("Read error: ", wst::kPatience));
    EXPECT_TRUE(log.WaitFor("Connection closed", wst::kPatience));
    EXPECT_TRUE(s.client->SendTimeSync(1).error().Is(base::ErrNotConnected()));
  }
}

// ---- Routing ----

struct Inbound {
  // Whether the server sends the message as a binary or a text frame.
  bool binary = false;
  std::string data;
};

Inbound text(std::string s) { return {false, std::move(s)}; }
Inbound binary(std::string s) { return {true, std::move(s)}; }

// All cases share one connection, so each must leave every queue empty: take removes what a case
// expects, and drain must then find nothing more. before runs on the client before the server
// sends, which is how a time request is made outstanding.
TEST(ClientRouting, EveryLine) {
  struct Case {
    std::string name;
    std::vector<Inbound> send;
    std::vector<std::string> lines;  // a trailing '*' matches any rest
    std::function<void(Client&)> take = {};
    std::function<void(Client&)> before = {};  // before the server sends
  };
  // Case order matters only through the shared connection; the final Done check shows that none of
  // these inputs ends it.
  const Case cases[] = {
      {"stream/start",
       {text(R"({"type":"stream/start","payload":{"player":{"codec":"flac","sample_rate":48000,)"
             R"("channels":2,"bit_depth":24,"codec_header":"ZkxhQw=="},"artwork":{"channels":[)"
             R"({"source":"album","format":"jpeg","width":600,"height":600}]}}})")},
       {},
       [](Client& c) {
         const auto r = c.StreamStart.TryRecv();
         ASSERT_TRUE(r && r->Player && r->Artwork);
         EXPECT_EQ(r->Player->Codec, "flac");
         EXPECT_EQ(r->Player->SampleRate, 48000);
         // codec_header is kept as the string the server sent.
         EXPECT_EQ(r->Player->CodecHeader, "ZkxhQw==");
         EXPECT_EQ(r->Artwork->Channels.at(0).Width, 600);
       }},
      {"stream/start without payload",
       {text(R"({"type":"stream/start"})")},
       {},
       [](Client& c) {
         const auto r = c.StreamStart.TryRecv();
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->Player);
         EXPECT_FALSE(r->Artwork);
       }},
      {"stream/clear and stream/end",
       {text(R"({"type":"stream/clear","payload":{"roles":["player"]}})"),
        text(R"({"type":"stream/end","payload":{}})")},
       {},
       [](Client& c) {
         EXPECT_EQ(c.StreamClear.TryRecv()->Roles, std::vector<std::string>{"player"});
         // An empty payload gives an empty Roles list rather than a parse error.
         EXPECT_TRUE(c.StreamEnd.TryRecv()->Roles.empty());
       }},
      {"server/time",
       {text(R"({"type":"server/time","payload":{"client_transmitted":1,"server_received":2,)"
             R"("server_transmitted":3}})")},
       {},
       [](Client& c) {
         const auto t = c.TimeSyncResp.TryRecv();
         ASSERT_TRUE(t);
         EXPECT_EQ(t->ClientTransmitted, 1);
         EXPECT_EQ(t->ServerReceived, 2);
         EXPECT_EQ(t->ServerTransmitted, 3);
       },
       [](Client& c) { ASSERT_TRUE(c.SendTimeSync(1)); }},
      // Only an answer to an outstanding request is queued, and only once.
      {"server/time that answers no request",
       {text(R"({"type":"server/time","payload":{"client_transmitted":7}})"),
        text(R"({"type":"server/time","payload":{"client_transmitted":8}})"),
        text(R"({"type":"server/time","payload":{"client_transmitted":8}})")},
       {"Dropping server/time that answers no client/time: client_transmitted=7"},
       [](Client& c) {
         const auto t = c.TimeSyncResp.TryRecv();
         ASSERT_TRUE(t);
         EXPECT_EQ(t->ClientTransmitted, 8);
       },
       [](Client& c) { ASSERT_TRUE(c.SendTimeSync(8)); }},
      {"server/state with metadata",
       {text(R"({"type":"server/state","payload":{"metadata":{"timestamp":5,"title":"Song",)"
             R"("album":null}}})"),
        text(R"({"type":"server/state","payload":{"metadata":{"artist":"A","title":"T",)"
             R"("album":"B"}}})")},
       {"Metadata:  - Song ()", "Metadata: A - T (B)"},
       [](Client& c) {
         const auto first = c.ServerState.TryRecv();
         ASSERT_TRUE(first && first->Metadata);
         EXPECT_EQ(first->Metadata->Timestamp, 5);
         EXPECT_TRUE(first->Metadata->HasField("album"));
         EXPECT_FALSE(first->Metadata->HasField("artist"));
         EXPECT_TRUE(c.ServerState.TryRecv());
       }},
      {"server/state with controller only",
       {text(
           R"({"type":"server/state","payload":{"controller":{"repeat":"one","shuffle":true}}})")},
       {},
       [](Client& c) {
         const auto s = c.ServerState.TryRecv();
         ASSERT_TRUE(s && s->Controller);
         EXPECT_FALSE(s->Metadata);
         EXPECT_EQ(s->Controller->Repeat, "one");
       }},
      {"group/update",
       {text(R"({"type":"group/update","payload":{"playback_state":"playing","group_id":"g1",)"
             R"("group_name":"Downstairs"}})"),
        text(R"({"type":"group/update","payload":{}})")},
       {"Group update: id=g1, state=playing", "Group update: id=, state="},
       [](Client& c) {
         EXPECT_EQ(c.GroupUpdate.TryRecv()->GroupName, "Downstairs");
         EXPECT_FALSE(c.GroupUpdate.TryRecv()->GroupName);
       }},
      {"server/command",
       {text(R"({"type":"server/command","payload":{"player":{"command":"volume","volume":55}}})"),
        text(R"({"type":"server/command","payload":{"player":{"command":"mute","mute":true}}})")},
       {},
       [](Client& c) {
         const auto v = c.ControlMsgs.TryRecv();
         ASSERT_TRUE(v);
         EXPECT_EQ(v->Command, "volume");
         EXPECT_EQ(v->Volume, 55);
         EXPECT_TRUE(c.ControlMsgs.TryRecv()->Mute);
       }},
      {"server/command without player part",
       {text(R"({"type":"server/command","payload":{"controller":{}}})"),
        text(R"({"type":"server/command"})")},
       {}},
      {"unknown types",
       {text(R"({"type":"server/hello","payload":{}})"),
        text(R"({"type":"client/state","payload":{}})"), text(R"({"payload":{}})"),
        text(R"({"type":"Stream/Start"})"), text("null")},
       {"Unknown message type: server/hello", "Unknown message type: client/state",
        "Unknown message type: ", "Unknown message type: Stream/Start", "Unknown message type: "}},
      {"not an envelope",
       {text("hello"), text("[1]"), text(R"({"type":5})"), text("{} {}")},
       {"Failed to parse JSON message: *", "Failed to parse JSON message: *",
        "Failed to parse JSON message: *", "Failed to parse JSON message: *"}},
      {"payloads that do not fit",
       {text(R"({"type":"stream/start","payload":{"player":[]}})"),
        text(R"({"type":"stream/clear","payload":{"roles":{}}})"),
        text(R"({"type":"stream/end","payload":{"roles":7}})"),
        text(R"({"type":"server/time","payload":{"client_transmitted":"5"}})"),
        text(R"({"type":"server/state","payload":{"metadata":{"title":"x","year":1999.5}}})"),
        text(R"({"type":"group/update","payload":{"group_id":1}})"),
        text(R"({"type":"server/command","payload":{"player":{"volume":"x"}}})")},
       {"Failed to parse stream/start: *", "Failed to parse stream/clear: *",
        "Failed to parse stream/end: *", "Failed to parse server/time: *",
        "Failed to parse server/state: *", "Failed to parse group/update: *",
        "Failed to parse server/command: *"}},
      {"binary frames",
       {binary(frame(4, 1234, "abc")), binary(frame(4, -1)), binary(frame(8, 1, "img")),
        binary(frame(9, 2)), binary(frame(11, 3)), binary(std::string(8, '\x04')),
        binary(frame(5, 0)), binary(frame(12, 0)), binary(frame(0, 0)), binary(frame(255, 0))},
       {"Invalid binary message: too short", "Unknown binary message type: 5",
        "Unknown binary message type: 12", "Unknown binary message type: 0",
        "Unknown binary message type: 255"},
       [](Client& c) {
         const auto a = c.AudioChunks.TryRecv();
         ASSERT_TRUE(a);
         EXPECT_EQ(a->Timestamp, 1234);
         EXPECT_EQ(a->Data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
         const auto b = c.AudioChunks.TryRecv();
         ASSERT_TRUE(b);
         EXPECT_EQ(b->Timestamp, -1);
         EXPECT_TRUE(b->Data.empty());
         for (const auto& [channel, ts] : {std::pair{0, 1}, {1, 2}, {3, 3}}) {
           const auto art = c.ArtworkChunks.TryRecv();
           ASSERT_TRUE(art);
           EXPECT_EQ(art->Channel, channel);
           EXPECT_EQ(art->Timestamp, ts);
         }
       }},
  };

  Session s = connect();
  ASSERT_TRUE(s.peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    if (c.before) c.before(*s.client);
    for (const auto& m : c.send) {
      ASSERT_TRUE(m.binary ? s.peer->WriteBinary(bytes(m.data)) : s.peer->WriteText(m.data));
    }
    ASSERT_TRUE(s.sync(log));
    expectLines(linesOf(log), c.lines);
    if (c.take) c.take(*s.client);
    EXPECT_EQ(drain(*s.client), Queued{});
  }
  EXPECT_FALSE(s.client->Done().Fired());
}

// A title of a megabyte reaches the owner whole and the log cut, on a
// character's boundary.
TEST(ClientRouting, LongServerTextsAreCutInTheLog) {
  base::LogCapture log;
  Session s = connect();
  ASSERT_TRUE(s.peer);
  std::string title;
  // 500,000 characters of two bytes each make a title of one million bytes.
  for (int i = 0; i < 500'000; ++i) title += "\u00e9";  // two bytes each
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"server/state","payload":{"metadata":{"artist":"A",)"
                                R"("title":")" +
                                title + R"(","album":"B"}}})"));
  ASSERT_TRUE(s.sync(log));
  std::string cut;
  for (int i = 0; i < 256; ++i) cut += "\u00e9";
  // The log line keeps the first 256 characters of the title, followed by an ellipsis.
  EXPECT_EQ(log.Count("Metadata: A - " + cut + "\u2026 (B)"), 1);
  const auto state = s.client->ServerState.TryRecv();
  ASSERT_TRUE(state && state->Metadata);
  // The queued record keeps the title whole.
  EXPECT_EQ(state->Metadata->Title, title);
}

// ---- Full queues ----

using SendOne = std::function<base::Status(wst::Peer&, int)>;

// Turns a function from index to message text into a SendOne that writes that text.
SendOne textOf(std::function<std::string(int)> make) {
  return [make](wst::Peer& p, int i) { return p.WriteText(make(i)); };
}

// For ControlMsgs and ArtworkChunks, a full queue drops the new element at once, logs one line and
// does not hold the reader. The ten elements already queued stay in the order sent.
TEST(ClientQueues, DropAtOnce) {
  struct Case {
    std::string name;
    SendOne send;
    // The index the server put in the message, read back from the record, or nullopt once the
    // queue is empty.
    std::function<std::optional<int>(Client&)> take;  // the number sent, from the record
    std::size_t capacity;
    std::string line;
  };
  const Case cases[] = {
      {"ControlMsgs", textOf([](int i) {
         return fmt::format(R"({{"type":"server/command","payload":{{"player":{{"volume":{}}}}}}})",
                            i);
       }),
       [](Client& c) -> std::optional<int> {
         auto r = c.ControlMsgs.TryRecv();
         return r ? std::optional<int>(r->Volume) : std::nullopt;
       },
       10, "ControlMsgs channel full, dropping command"},
      {"ArtworkChunks", [](wst::Peer& p, int i) { return p.WriteFrame(8, i); },
       [](Client& c) -> std::optional<int> {
         auto r = c.ArtworkChunks.TryRecv();
         return r ? std::optional<int>(static_cast<int>(r->Timestamp)) : std::nullopt;
       },
       10, "ArtworkChunks channel full, dropping frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    Session s = connect();
    ASSERT_TRUE(s.peer);
    // Indices 0 to capacity inclusive, so eleven messages for a capacity of ten; the eleventh is
    // the one dropped.
    for (int i = 0; i <= static_cast<int>(c.capacity); ++i) ASSERT_TRUE(c.send(*s.peer, i));
    // The reader goes on at once.
    ASSERT_TRUE(s.sync(log));
    EXPECT_EQ(log.Count(c.line), 1);
    for (int i = 0; i < static_cast<int>(c.capacity); ++i) EXPECT_EQ(c.take(*s.client), i);
    EXPECT_FALSE(c.take(*s.client));
  }
}

// For ServerState and GroupUpdate, the eleventh message waits up to 100 ms for room and is then
// dropped with one line; the ten queued ones stay in order.
TEST(ClientQueues, WaitAtMost100ms) {
  struct Case {
    std::string name;
    SendOne send;
    std::function<std::string(Client&)> take;  // the number sent, from the record
    std::string line;
  };
  const Case cases[] = {
      {"ServerState", textOf([](int i) {
         return fmt::format(
             R"({{"type":"server/state","payload":{{"metadata":{{"title":"{}"}}}}}})", i);
       }),
       [](Client& c) {
         auto r = c.ServerState.TryRecv();
         // A metadata record whose title is absent reads as an empty string; "none" means the
         // queue was empty.
         return r ? r->Metadata->Title.value_or("") : "none";
       },
       "Server state channel full, dropping message"},
      {"GroupUpdate", textOf([](int i) {
         return fmt::format(R"({{"type":"group/update","payload":{{"group_id":"{}"}}}})", i);
       }),
       [](Client& c) {
         auto r = c.GroupUpdate.TryRecv();
         return r ? r->GroupID.value_or("") : "none";
       },
       "Group update channel full, dropping message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    Session s = connect();
    ASSERT_TRUE(s.peer);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.send(*s.peer, i));
    const auto start = Clock::now();
    // Timing starts with the extra message, so the sync marker behind it arrives no sooner than
    // the 100 ms wait.
    ASSERT_TRUE(c.send(*s.peer, 10));
    // Messages behind the dropped one are read after the wait.
    ASSERT_TRUE(s.sync(log));
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_EQ(log.Count(c.line), 1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c.take(*s.client), std::to_string(i));
    EXPECT_EQ(c.take(*s.client), "none");
  }
}

// Describes a queue for which the reader waits for room rather than dropping.
struct RoomCase {
  std::string name;
  // Number of elements the queue holds before the reader has to wait.
  int capacity;
  SendOne send;
  // The index the server put in the message, read back from the record, or nullopt once the queue
  // is empty.
  std::function<std::optional<std::int64_t>(Client&)> take;  // the number sent
  std::function<std::size_t(Client&)> size;
  // Runs before the server sends message i. TimeSyncResp uses it to make a request, since only
  // replies to requests are queued.
  std::function<void(Client&, int)> ask = {};  // before the server sends the i-th
};

// The capacities are 100 for audio, 10 for time replies and stream/clear, and 1 for stream/start
// and stream/end. Each message carries its index in a field that take reads back.
std::vector<RoomCase> roomCases() {
  return {
      {"AudioChunks", 100, [](wst::Peer& p, int i) { return p.WriteFrame(4, i); },
       [](Client& c) -> std::optional<std::int64_t> {
         auto r = c.AudioChunks.TryRecv();
         return r ? std::optional(r->Timestamp) : std::nullopt;
       },
       [](Client& c) { return c.AudioChunks.Size(); }},
      {"TimeSyncResp", 10, textOf([](int i) {
         return fmt::format(R"({{"type":"server/time","payload":{{"client_transmitted":{}}}}})", i);
       }),
       [](Client& c) -> std::optional<std::int64_t> {
         auto r = c.TimeSyncResp.TryRecv();
         return r ? std::optional(r->ClientTransmitted) : std::nullopt;
       },
       [](Client& c) { return c.TimeSyncResp.Size(); },
       [](Client& c, int i) { ASSERT_TRUE(c.SendTimeSync(i)); }},
      {"StreamStart", 1, textOf([](int i) {
         return fmt::format(R"({{"type":"stream/start","payload":{{"player":{{"channels":{}}}}}}})",
                            i);
       }),
       [](Client& c) -> std::optional<std::int64_t> {
         auto r = c.StreamStart.TryRecv();
         return r ? std::optional<std::int64_t>(r->Player->Channels) : std::nullopt;
       },
       [](Client& c) { return c.StreamStart.Size(); }},
      {"StreamClear", 10, textOf([](int i) {
         return fmt::format(R"({{"type":"stream/clear","payload":{{"roles":["{}"]}}}})", i);
       }),
       [](Client& c) -> std::optional<std::int64_t> {
         auto r = c.StreamClear.TryRecv();
         return r ? std::optional<std::int64_t>(std::stoi(r->Roles.at(0))) : std::nullopt;
       },
       [](Client& c) { return c.StreamClear.Size(); }},
      {"StreamEnd", 1, textOf([](int i) {
         return fmt::format(R"({{"type":"stream/end","payload":{{"roles":["{}"]}}}})", i);
       }),
       [](Client& c) -> std::optional<std::int64_t> {
         auto r = c.StreamEnd.TryRecv();
         return r ? std::optional<std::int64_t>(std::stoi(r->Roles.at(0))) : std::nullopt;
       },
       [](Client& c) { return c.StreamEnd.Size(); }},
  };
}

// Fills each queue with capacity plus one messages. The reader holds the extra one and reads
// nothing behind it until take frees a slot. The extra then enters the queue, the marker is read,
// and the queue again holds capacity elements. Nothing is dropped, so no lines are logged.
TEST(ClientQueues, WaitForRoom) {
  for (const auto& c : roomCases()) {
    SCOPED_TRACE(c.name);
    Session s = connect();
    ASSERT_TRUE(s.peer);
    base::LogCapture log;
    for (int i = 0; i <= c.capacity; ++i) {
      if (c.ask) c.ask(*s.client, i);
      ASSERT_TRUE(c.send(*s.peer, i));
    }
    const std::string marker = "Unknown message type: test/marker-1";
    ASSERT_TRUE(s.peer->WriteText(R"({"type":"test/marker-1"})"));
    // Nothing behind the extra element is read while the queue is full.
    EXPECT_FALSE(log.WaitFor(marker, 300ms));
    // Taking index 0 frees the slot the waiting element needs.
    EXPECT_EQ(c.take(*s.client), 0);
    EXPECT_TRUE(log.WaitFor(marker, wst::kPatience));
    // The waiting element has taken the freed slot, so the queue is full again.
    EXPECT_EQ(c.size(*s.client), static_cast<std::size_t>(c.capacity));
    // Indices 1 to capacity follow in order, the last being the element that waited.
    for (int i = 1; i <= c.capacity; ++i) EXPECT_EQ(c.take(*s.client), i);
    EXPECT_EQ(linesOf(log), std::vector<std::string>{});
  }
}

// Closing while the reader waits for room fires Done and discards the waiting element. The reader
// then ends without reading the marker and without a read error, and "Connection closed" is logged
// once.
TEST(ClientQueues, CloseWhileTheReaderWaitsForRoom) {
  for (const auto& c : roomCases()) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    Session s = connect();
    ASSERT_TRUE(s.peer);
    for (int i = 0; i <= c.capacity; ++i) {
      if (c.ask) c.ask(*s.client, i);
      ASSERT_TRUE(c.send(*s.peer, i));
    }
    ASSERT_TRUE(s.peer->WriteText(R"({"type":"test/marker-1"})"));
    EXPECT_FALSE(log.WaitFor("test/marker-1", 300ms));
    s.client->Close();
    EXPECT_TRUE(s.client->Done().Fired());
    // The element is dropped and the reader ends without reading again.
    EXPECT_EQ(c.size(*s.client), static_cast<std::size_t>(c.capacity));
    // Destroying the client joins the reader, so the log checks below see everything the reader
    // will log.
    s.client.reset();
    EXPECT_FALSE(log.Contains("Read error"));
    EXPECT_FALSE(log.Contains("test/marker-1"));
    EXPECT_EQ(log.Count("Connection closed"), 1);
  }
}

// Waiting for room, the reader leaves the socket alone: a ping behind the
// waiting message is answered only once the queue has room.
TEST(ClientQueues, NothingIsReadWhileTheReaderWaits) {
  Session s = connect();
  ASSERT_TRUE(s.peer);
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"stream/start","payload":{}})"));
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"stream/start","payload":{}})"));
  // The ping sits on the socket behind the waiting message, so it is unread and no pong comes back
  // within 300 ms.
  ASSERT_TRUE(s.peer->Ping());
  EXPECT_FALSE(s.peer->WaitPong(300ms));
  // Freeing the one slot lets the reader queue the second stream/start, then read the ping and
  // answer it.
  ASSERT_TRUE(s.client->StreamStart.TryRecv());
  EXPECT_TRUE(s.peer->WaitPong());
  EXPECT_TRUE(s.client->StreamStart.RecvFor(wst::kPatience));
}

TEST(ClientQueues, RepliesNobodyAskedForNeverHoldTheReader) {
  base::LogCapture log;
  Session s = connect();
  ASSERT_TRUE(s.peer);
  // The only outstanding request, so only the reply carrying -5 is queued.
  ASSERT_TRUE(s.client->SendTimeSync(-5));
  const auto start = Clock::now();
  // Far more than the queue holds; none answers a request of ours.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(s.peer->WriteText(
        fmt::format(R"({{"type":"server/time","payload":{{"client_transmitted":{}}}}})", i)));
  }
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"server/time","payload":{"client_transmitted":-5}})"));
  ASSERT_TRUE(s.sync(log));
  const auto t = s.client->TimeSyncResp.TryRecv();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ClientTransmitted, -5);
  // The matching reply is queued once, and nothing else was.
  EXPECT_FALSE(s.client->TimeSyncResp.TryRecv());
  // One line a second at most, however many are dropped.
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int lines = log.Count("Dropping server/time that answers no client/time");
  EXPECT_GE(lines, 1);
  // Drop lines are limited to about one a second: a run of 2.3 seconds allows at most 1 + 3 = 4
  // lines.
  EXPECT_LE(lines, 1 + static_cast<int>(std::ceil(seconds)));
}

// Nesting beyond the limit is a message that does not parse: dropped with a
// line, the connection kept; a flood of them logs about one line a second.
TEST(ClientRouting, DeepNestingIsDropped) {
  // deep(n) makes the payload n opening brackets followed by n closing ones; deep(2) gives a
  // payload of [[]].
  const auto deep = [](std::size_t depth) {
    return R"({"type":"server/state","payload":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  const std::string state =
      R"({"type":"server/state","payload":{"metadata":{"artist":"A","title":"T","album":"B"}}})";
  Session s = connect();
  ASSERT_TRUE(s.peer);
  base::LogCapture log;
  ASSERT_TRUE(s.peer->WriteText(deep(100)));
  ASSERT_TRUE(s.peer->WriteText(state));
  ASSERT_TRUE(s.sync(log));
  // Depth 100 exceeds the limit of 64 and is dropped with a line. The connection stays open, and
  // the next state is routed and logged.
  expectLines(linesOf(log), {"Failed to parse JSON message: nested deeper than 64 levels",
                             "Metadata: A - T (B)"});
  EXPECT_EQ(drain(*s.client), Queued{.state = 1});

  base::LogCapture flood;
  const auto start = Clock::now();
  // deep(n) has 33 bytes of prefix, 2n brackets and a closing brace. With n = readLimit / 2 - 64
  // that is readLimit - 94 bytes, just inside the read limit.
  ASSERT_TRUE(s.peer->WriteText(deep(readLimit / 2 - 64)));
  // 300 more messages too deep to parse; their lines share the one-a-second limit.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(s.peer->WriteText(deep(1000)));
  ASSERT_TRUE(s.peer->WriteText(state));
  ASSERT_TRUE(s.sync(flood));
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int lines = flood.Count("Failed to parse JSON message: nested deeper than 64 levels");
  EXPECT_LE(lines, 1 + static_cast<int>(std::ceil(seconds)));
  // Of the whole flood, only the good state is queued.
  EXPECT_EQ(drain(*s.client), Queued{.state = 1});
  EXPECT_FALSE(s.client->Done().Fired());
}

// A long text that a server sends slowly in one-byte fragments holds up
// nothing sent before it: each whole message is routed while the text is
// still coming, and the text arrives whole with what follows it.
TEST(ClientRouting, SlowlyFragmentedTextHoldsUpNothing) {
  Session s = connect();
  ASSERT_TRUE(s.peer);
  // A 200,000-byte title makes a text message far longer than one write.
  const std::string title(200'000, 'x');
  const std::string text =
      R"({"type":"server/state","payload":{"metadata":{"title":")" + title + R"("}}})";
  // Audio goes out in batches of ten, with timestamps running on from first.
  constexpr std::int64_t kChunks = 10;
  const auto sendAudio = [&](std::int64_t first) {
    for (std::int64_t ts = first; ts < first + kChunks; ++ts) {
      if (!s.peer->WriteFrame(4, ts, bytes("pcm"))) return false;
    }
    return true;
  };
  const auto takeAudio = [&](std::int64_t first) {
    for (std::int64_t ts = first; ts < first + kChunks; ++ts) {
      const auto chunk = s.client->AudioChunks.RecvFor(wst::kPatience);
      ASSERT_TRUE(chunk) << "chunk " << ts;
      EXPECT_EQ(chunk->Timestamp, ts);
    }
  };

  // Audio sent ahead of the text must be readable while the text is still incomplete.
  ASSERT_TRUE(sendAudio(0));
  // All of the text but its last part, in writes 20 ms apart.
  constexpr std::size_t kParts = 20;
  // The text is split into 20 parts of text.size() / 20 bytes; the final write takes everything
  // from the 19th part's end, remainder included.
  const std::size_t partBytes = text.size() / kParts;
  // The ticker spaces the partial writes 20 ms apart. The signal never fires, so Wait only waits
  // for the next tick.
  task::Ticker pace(20ms);
  const task::Signal never;
  for (std::size_t i = 0; i + 1 < kParts; ++i) {
    ASSERT_TRUE(pace.Wait(never));
    // The two boolean arguments are true for the first part and false for all the parts sent in
    // this loop.
    ASSERT_TRUE(s.peer->WriteTextPart(std::string_view(text).substr(i * partBytes, partBytes), 1,
                                      i == 0, false));
  }
  // Audio sent before the text arrives while the text is still being written.
  takeAudio(0);
  // An unfinished text message has not been routed.
  EXPECT_FALSE(s.client->ServerState.TryRecv());

  // The last part, with the final flag set, completes the message.
  ASSERT_TRUE(s.peer->WriteTextPart(std::string_view(text).substr((kParts - 1) * partBytes), 1,
                                    false, true));
  ASSERT_TRUE(sendAudio(kChunks));
  const auto state = s.client->ServerState.RecvFor(wst::kPatience);
  ASSERT_TRUE(state && state->Metadata);
  // The title reassembled from the parts is whole.
  EXPECT_EQ(state->Metadata->Title, title);
  // Audio sent after the text is read once the text is complete.
  takeAudio(kChunks);
  EXPECT_FALSE(s.client->Done().Fired());
}

// Each kind has its own queue; the stamps give back the order of sending.
TEST(ClientRouting, StreamMessagesAreStampedInArrivalOrder) {
  base::LogCapture log;
  Session s = connect();
  ASSERT_TRUE(s.peer);
  ASSERT_TRUE(s.peer->WriteFrame(4, 1));
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"stream/start","payload":{}})"));
  ASSERT_TRUE(s.peer->WriteFrame(4, 2));
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"server/state","payload":{}})"));
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"stream/clear","payload":{}})"));
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"group/update","payload":{}})"));
  ASSERT_TRUE(s.peer->WriteFrame(4, 3));
  ASSERT_TRUE(s.peer->WriteText(R"({"type":"stream/end","payload":{}})"));
  ASSERT_TRUE(s.sync(log));
  Client& c = *s.client;
  const auto a1 = c.AudioChunks.TryRecv(), a2 = c.AudioChunks.TryRecv(),
             a3 = c.AudioChunks.TryRecv();
  const auto start = c.StreamStart.TryRecv();
  const auto clear = c.StreamClear.TryRecv();
  const auto group = c.GroupUpdate.TryRecv();
  const auto end = c.StreamEnd.TryRecv();
  ASSERT_TRUE(a1 && a2 && a3 && start && clear && group && end);
  EXPECT_EQ(a3->Timestamp, 3);
  // Arrival stamps follow the order of sending across separate queues; the server/state in the
  // sequence is not checked.
  const std::vector<std::uint64_t> order = {a1->Arrival,    start->Arrival, a2->Arrival,
                                            clear->Arrival, group->Arrival, a3->Arrival,
                                            end->Arrival};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // Sorted with no equal neighbours means strictly increasing: no two messages share a stamp.
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "each one its own";
}

// ---- Threads ----

std::multiset<std::string> namesOfNew(const std::set<pid_t>& before) {
  std::multiset<std::string> out;
  for (const auto& t : wst::Threads()) {
    if (!before.contains(t.Tid)) out.insert(t.Name);
  }
  return out;
}

// Every thread that the client starts carries a name of its own. The pings
// go out from the io thread, the one that waits for room starts with the
// first full queue, and a name (rather than an address) is looked up on a
// thread that ends with the lookup.
TEST(ClientThreads, EachCarriesItsOwnName) {
  const std::set<pid_t> before = wst::ThreadIds();
  Session s = connect([](Config& c) {
    // Replacing the host with the name localhost, keeping the ":port" suffix, makes the client
    // look the name up.
    c.ServerAddr = "localhost" + c.ServerAddr.substr(c.ServerAddr.rfind(':'));
    c.TestTiming.PingPeriod = 50ms;
  });
  ASSERT_TRUE(s.peer);
  // A few pings, and their pongs, have come and gone.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.peer->WaitPing());
  const auto clientOnes = [&] {
    std::multiset<std::string> out;
    for (const auto& name : namesOfNew(before)) {
      // A new thread named like the process would be one the code never named.
      EXPECT_NE(name, wst::ProcessName());
      if (name.starts_with("ws-test-")) continue;  // the server's
      // Still ending, at most.
      if (name == "tv-ws-lookup") continue;
      out.insert(name);
    }
    return out;
  };
  // After connecting and a few pings, the only thread the client keeps is the io thread; the pings
  // need no thread of their own.
  EXPECT_EQ(clientOnes(), (std::multiset<std::string>{"tv-ws-io"}));

  // One more than the queue holds: the last one waits its 100 ms.
  base::LogCapture log;
  // Eleven updates for a queue of ten: the last waits its 100 ms for room.
  for (int i = 0; i <= 10; ++i) {
    ASSERT_TRUE(s.peer->WriteText(R"({"type":"group/update","payload":{}})"));
  }
  ASSERT_TRUE(s.sync(log));
  ASSERT_TRUE(log.Contains("Group update channel full, dropping message"));
  // The first wait for room starts a thread of its own, so the client now has two.
  EXPECT_EQ(clientOnes(), (std::multiset<std::string>{"tv-ws-io", "tv-ws-wait"}));
}

}  // namespace
}  // namespace tessavox::protocol
