// The player against a scripted server on loopback, with no sound system
// answering: an output it creates itself plays into the device layer's null
// backend, and the capability probe finds no device.

#include "pkg/tessavox/player/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/protocol/testing/scripted_server.h"
#include "pkg/task/task.h"
#include "pkg/tessavox/player/testing/player_testing.h"

namespace tessavox::player {
namespace {

using namespace std::chrono_literals;
using protocol::testing::ScriptedServer;
using testing::ClientStateText;
using ::testing::HasSubstr;
using testing::kPatience;
using testing::Observed;
using testing::RecordingOutput;
using ::testing::StartsWith;
using testing::State;
using Json = nlohmann::json;

// Before any sound thread or child exists: the players play into the silent
// null backend.
[[maybe_unused]] ::testing::Environment* const kNoSoundSystem =
    ::testing::AddGlobalTestEnvironment(new device::testbeds::NoSoundSystem);

// Long enough for a stray message or call to show up after the last one
// expected; only used where nothing more may come.
constexpr auto kQuiet = 300ms;

// Builds the settings every test starts from; tests change fields afterwards, so these are only
// defaults for a loopback server at addr.
PlayerConfig configFor(const std::string& addr) {
  PlayerConfig c;
  c.ServerAddr = addr;
  c.PlayerName = "Test Player";
  c.ClientID = "player-test";
  c.BufferMs = 20;  // the scheduler releases from the first buffer on
  return c;
}

// A player with a recording output, connected to a scripted server.
struct Rig {
  // Members initialize in declaration order, so the server exists before the constructor reads its
  // address, and out exists before it is put into the config.
  std::unique_ptr<ScriptedServer> server = ScriptedServer::Start();
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>();
  Observed seen;
  std::unique_ptr<Player> player;
  std::shared_ptr<ScriptedServer::Conn> conn;

  // Attach runs before adjust, so a test can override the observer's callbacks, such as setting
  // OnError or OnStateChange to nullptr, and its change wins.
  explicit Rig(const std::function<void(PlayerConfig&)>& adjust = {}) {
    PlayerConfig c = configFor(server->Addr());
    c.Output = out;
    seen.Attach(c);
    if (adjust) adjust(c);
    player = NewPlayer(std::move(c));
  }
  // Connects and takes the connection's notification and first state.
  ::testing::AssertionResult Connect() {
    // A failed Connect returns its message at once and no accept is attempted.
    if (auto st = player->Connect(); !st) {
      return ::testing::AssertionFailure() << st.error().Message();
    }
    conn = server->Accept();
    if (!conn) return ::testing::AssertionFailure() << "no connection";
    // The first client/state message and the first connected notification are consumed here, so a
    // test's later Next and NextState calls see only what its own actions cause.
    if (conn->Next("client/state").empty()) return ::testing::AssertionFailure();
    auto s = seen.NextState();
    if (!s || !s->Connected) return ::testing::AssertionFailure() << "no connected state";
    return ::testing::AssertionSuccess();
  }
  ~Rig() {
    // Closes a player the test left open, for instance after a failed assertion returned early, so
    // its tasks end before the members are destroyed.
    if (player) (void)player->Close();
  }
};

// Collects up to n recorded output calls and stops early when NextCall yields nothing, so a
// missing call shows up as a shorter vector in the comparison instead of a hang.
std::vector<std::string> takeCalls(RecordingOutput& out, std::size_t n) {
  std::vector<std::string> calls;
  while (calls.size() < n) {
    auto call = out.NextCall();
    if (!call) break;
    calls.push_back(*call);
  }
  return calls;
}

TEST(PlayerTest, DefaultsAndStateBeforeConnect) {
  struct Case {
    std::int32_t volume, bufferMs;
    std::int32_t wantVolume, wantBufferMs;
  };
  // Zero volume and zero buffer select the defaults 100 and 500, positive values are kept, and the
  // negative -4 and -20 pass through unchanged rather than being clamped or defaulted.
  for (const Case& c : {Case{0, 0, 100, 500}, Case{35, 150, 35, 150}, Case{-4, -20, -4, -20}}) {
    SCOPED_TRACE(::testing::Message() << "volume " << c.volume << " buffer " << c.bufferMs);
    auto server = ScriptedServer::Start();
    PlayerConfig config = configFor(server->Addr());
    config.Volume = c.volume;
    config.BufferMs = c.bufferMs;
    config.StaticDelayMs = 9;
    config.Output = std::make_shared<RecordingOutput>();
    auto player = NewPlayer(config);

    // Before Connect the state is idle and disconnected, with the defaulted volume, e.g. 100 in
    // the first case.
    EXPECT_EQ(player->Status(), State("idle", c.wantVolume, false, false));
    const engine::ReceiverStats zero = player->Stats();
    // Every counter is expected to be zero, and the sum stands for all five in one comparison.
    EXPECT_EQ(zero.Received + zero.Played + zero.Dropped + zero.BufferDepth + zero.SyncRTT, 0);
    EXPECT_EQ(zero.SyncQuality, sync::Quality{});
    // Without a connection the command must fail with the not-connected error, checked both by
    // identity and by its text.
    auto sent = player->SendCommand("play");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(base::ErrNotConnected()));
    EXPECT_EQ(sent.error().Message(), "not connected");

    ASSERT_TRUE(player->Connect());
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    // The client's own first state, with the receiver's buffer figures.
    EXPECT_EQ(conn->Next("client/state"), ClientStateText(100, false, c.wantBufferMs, 9));
    // Connected now, but still idle, because no stream has started.
    EXPECT_EQ(player->Status(), State("idle", c.wantVolume, false, true));
    EXPECT_TRUE(player->Close());
  }
}

TEST(PlayerTest, NotificationsFollowTheLifecycle) {
  // The first retry comes after 20 ms, so the connection killed below is replaced quickly.
  Rig rig([](PlayerConfig& c) { c.Reconnect = {.Enabled = true, .InitialDelay = 20ms}; });
  ASSERT_TRUE(rig.player->Connect());
  EXPECT_EQ(rig.seen.NextState(), State("idle", 100, false, true));
  auto conn = rig.server->Accept();
  ASSERT_TRUE(conn);

  // A stream start opens the output with the stream's format, then applies volume and mute, in
  // that order.
  conn->StartPCM(44100, 2, 16);
  EXPECT_EQ(rig.seen.NextState(), State("playing", 100, false, true, "pcm", 44100, 2, 16));
  EXPECT_EQ(takeCalls(*rig.out, 3),
            (std::vector<std::string>{"open 44100/2/16", "volume 100", "muted false"}));

  // The output stays open and the format stays in the state.
  conn->Send("stream/end", Json::object());
  // stream/end returns the state to idle but keeps the codec, rate, channels and bit depth of the
  // last opened stream.
  EXPECT_EQ(rig.seen.NextState(), State("idle", 100, false, true, "pcm", 44100, 2, 16));

  // A kill is a loss, not a Close. The player reports the error and shows reconnecting while
  // disconnected, then reconnecting and connected once the server accepts again.
  conn->Kill();
  EXPECT_EQ(rig.seen.NextError(), "server connection lost");
  EXPECT_EQ(rig.seen.NextState(), State("reconnecting", 100, false, false, "pcm", 44100, 2, 16));
  auto again = rig.server->Accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(rig.seen.NextState(), State("reconnecting", 100, false, true, "pcm", 44100, 2, 16));

  again->StartPCM(48000, 2, 24);
  EXPECT_EQ(rig.seen.NextState(), State("playing", 100, false, true, "pcm", 48000, 2, 24));
  EXPECT_EQ(takeCalls(*rig.out, 3),
            (std::vector<std::string>{"open 48000/2/24", "volume 100", "muted false"}));

  // The receiver goes first: by the output's Close the connection has ended.
  std::atomic<bool> endedFirst{false};
  // Runs inside the output's Close and records whether the peer had already seen the connection
  // end, waiting up to five seconds. This proves the receiver is closed before the output.
  rig.out->OnClose([&] { endedFirst = again->Peer().WaitEnded(5s).has_value(); });
  EXPECT_TRUE(rig.player->Close());
  // Clears the hook so no later close of the output runs it.
  rig.out->OnClose(nullptr);
  EXPECT_TRUE(endedFirst);
  EXPECT_EQ(rig.out->NextCall(), "close");
  EXPECT_THAT(again->Next("client/goodbye"), HasSubstr(R"("reason":"shutdown")"));
  EXPECT_EQ(rig.seen.NextState(), State("idle", 100, false, false, "pcm", 48000, 2, 24));
  // After the final idle notification nothing more may arrive within kQuiet: no state, no error
  // and no output call.
  EXPECT_FALSE(rig.seen.NextState(kQuiet));
  EXPECT_FALSE(rig.seen.NextError(0s));
  EXPECT_FALSE(rig.out->NextCall(0s));
  EXPECT_EQ(rig.player->Status(), State("idle", 100, false, false, "pcm", 48000, 2, 24));
}

TEST(PlayerTest, VolumeAndMuteFromUserAndServer) {
  // kBufferMs repeats configFor's 20 ms, and the static delay of 7 appears in each client/state
  // the server receives.
  constexpr std::int32_t kBufferMs = 20, kDelayMs = 7;
  Rig rig([](PlayerConfig& c) { c.StaticDelayMs = kDelayMs; });
  ASSERT_TRUE(rig.Connect());
  ScriptedServer::Conn& conn = *rig.conn;
  // Wraps a player object into a server/command message. The returned action ignores its Player
  // argument because the change comes from the server.
  auto command = [&conn](Json player) {
    return [&conn, player](Player&) { conn.Send("server/command", {{"player", player}}); };
  };
  // Both act on the player directly and expect success, since SetVolume and Mute always succeed.
  auto setVolume = [](std::int32_t v) { return [v](Player& p) { EXPECT_TRUE(p.SetVolume(v)); }; };
  auto mute = [](bool m) { return [m](Player& p) { EXPECT_TRUE(p.Mute(m)); }; };

  struct Step {
    std::string name;
    std::function<void(Player&)> act;
    std::vector<std::string> calls;
    std::int32_t volume;  // stored, sent and notified
    bool muted;
  };
  // Each step lists the exact output calls it must cause. For example, unmuting after a volume of
  // 40 was set while muted gives "muted false" then "volume 40", while muting alone sends only the
  // flag and keeps 60.
  const std::vector<Step> steps = {
      {"150 clamps to 100", setVolume(150), {"volume 100"}, 100, false},
      {"-3 clamps to 0", setVolume(-3), {"volume 0"}, 0, false},
      {"60", setVolume(60), {"volume 60"}, 60, false},
      {"mute sets only the flag", mute(true), {"muted true"}, 60, true},
      {"volume while muted is kept", setVolume(40), {"volume 40"}, 40, true},
      {"unmute plays the kept volume", mute(false), {"muted false", "volume 40"}, 40, false},
      {"server volume", command({{"command", "volume"}, {"volume", 30}}), {"volume 30"}, 30, false},
      {"server mute", command({{"command", "mute"}, {"mute", true}}), {"muted true"}, 30, true},
      {"server volume while muted",
       command({{"command", "volume"}, {"volume", 80}}),
       {"volume 80"},
       80,
       true},
      {"server unmute",
       command({{"command", "mute"}, {"mute", false}}),
       {"muted false", "volume 80"},
       80,
       false},
      // Nothing may come of an unknown command: the next step sees only its own.
      {"unknown command",
       [&](Player& p) {
         // A pause command that carries volume and mute fields changes nothing. The SetVolume
         // after it proves this, since its step sees only volume 55, unmuted.
         command({{"command", "pause"}, {"volume", 5}, {"mute", true}})(p);
         EXPECT_TRUE(p.SetVolume(55));
       },
       {"volume 55"},
       55,
       false},
  };
  // For each step, the server must receive one client state, the observer one notification, and
  // the output exactly the listed calls. A stray call fails the next step or the final quiet
  // check.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*rig.player);
    EXPECT_EQ(conn.Next("client/state"),
              ClientStateText(step.volume, step.muted, kBufferMs, kDelayMs));
    // No stream is started in this test, so every notification stays idle.
    EXPECT_EQ(rig.seen.NextState(), State("idle", step.volume, step.muted, true));
    EXPECT_EQ(takeCalls(*rig.out, step.calls.size()), step.calls);
  }
  EXPECT_FALSE(rig.out->NextCall(kQuiet));
  EXPECT_FALSE(rig.seen.NextState(0s));
  EXPECT_FALSE(conn.NextAny(0s));
}

// The group's playback state, as the server's updates report it, is the
// player's while a stream plays; a stream start or end overrides it.
TEST(PlayerTest, GroupPlaybackStateFollowsTheServer) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ScriptedServer::Conn& conn = *rig.conn;
  // Builds an action that sends a group/update carrying only a playback_state.
  auto group = [&conn](std::string state) {
    return [&conn, state] { conn.Send("group/update", {{"playback_state", state}}); };
  };
  struct Step {
    std::string name;
    std::function<void()> act;
    std::optional<std::string> state;  // notified; nullopt: no notification
  };
  // The nullopt steps expect no notification: repeating the current state, another letter case,
  // playing while idle, and an update without a state all leave the player as it is.
  const std::vector<Step> steps = {
      {"stream start", [&conn] { conn.StartPCM(48000, 2, 16); }, "playing"},
      {"paused", group("paused"), "paused"},
      {"paused again changes nothing", group("paused"), std::nullopt},
      {"playing resumes", group("playing"), "playing"},
      {"playing again changes nothing", group("playing"), std::nullopt},
      {"stopped", group("stopped"), "stopped"},
      {"paused after stopped", group("paused"), "paused"},
      {"another letter case is no state", group("Playing"), std::nullopt},
      {"a stream start plays", [&conn] { conn.StartPCM(48000, 2, 16); }, "playing"},
      {"stopped again", group("stopped"), "stopped"},
      {"stream end", [&conn] { conn.Send("stream/end", Json::object()); }, "idle"},
      {"playing while idle waits for the stream", group("playing"), std::nullopt},
      {"an update without a state",
       [&conn] {
         // This update carries a group_id but no playback_state, so there is no state to follow.
         conn.Send("group/update", {{"group_id", "g1"}});
       },
       std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    if (step.state) {
      // Every notification keeps the 48000/2/16 format from the stream start, including the idle
      // one after stream end.
      EXPECT_EQ(rig.seen.NextState(), State(*step.state, 100, false, true, "pcm", 48000, 2, 16));
    } else {
      // Stream events are taken in order: a later notification would be
      // this step's.
      EXPECT_FALSE(rig.seen.NextState(kQuiet));
    }
  }
}

TEST(PlayerTest, VolumeAndMuteWithoutAConnection) {
  // A handed-in output is acted on at once; without any output only the
  // state changes. Either way every call notifies.
  for (const bool withOutput : {true, false}) {
    SCOPED_TRACE(withOutput ? "handed-in output" : "no output");
    auto out = std::make_shared<RecordingOutput>();
    Observed seen;
    // The player gets a dead address and Connect is never called, so every change here happens
    // while disconnected.
    PlayerConfig config = configFor(testing::DeadAddr());
    if (withOutput) config.Output = out;
    seen.Attach(config);
    auto player = NewPlayer(config);

    EXPECT_TRUE(player->SetVolume(70));
    EXPECT_EQ(seen.NextState(), State("idle", 70, false, false));
    EXPECT_TRUE(player->Mute(true));
    EXPECT_EQ(seen.NextState(), State("idle", 70, true, false));
    EXPECT_TRUE(player->SetVolume(20));
    EXPECT_EQ(seen.NextState(), State("idle", 20, true, false));
    EXPECT_TRUE(player->Mute(false));
    EXPECT_EQ(seen.NextState(), State("idle", 20, false, false));
    // Unmuting reapplies the kept volume as "muted false" then "volume 20", so four actions give
    // five calls.
    const std::vector<std::string> want = {"volume 70", "muted true", "volume 20", "muted false",
                                           "volume 20"};
    // Without a handed-in output nothing is recorded: the player creates its own output only on a
    // stream start.
    EXPECT_EQ(out->Calls(), withOutput ? want : std::vector<std::string>());
    EXPECT_FALSE(seen.NextError(0s));
  }
}

TEST(PlayerTest, SendCommandPayloads) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  struct Case {
    std::string command;
    std::string wire;  // the command's JSON text
  };
  for (const Case& c :
       {Case{"play", R"("play")"}, Case{"pause", R"("pause")"}, Case{"next", R"("next")"},
        Case{"previous", R"("previous")"}, Case{"", R"("")"},
        Case{"say \"hi\" <&>", R"("say \"hi\" \u003c\u0026\u003e")"},
        Case{"n\u00e4chst", "\"n\u00e4chst\""}}) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(rig.player->SendCommand(c.command));
    // The whole line is compared, including the trailing newline, so an extra field or a different
    // key order fails.
    EXPECT_EQ(rig.conn->Next("client/command"),
              R"({"type":"client/command","payload":{"controller":{"command":)" + c.wire + "}}}\n");
  }
  // A command is no state change.
  EXPECT_FALSE(rig.seen.NextState(0s));

  // After Close there is no connection, so SendCommand fails with the same text as before Connect.
  EXPECT_TRUE(rig.player->Close());
  auto after = rig.player->SendCommand("play");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "not connected");
}

TEST(PlayerTest, CapabilityCapsAreSettledOnce) {
  struct Case {
    std::string name{};
    std::int32_t maxRate = 0, maxBits = 0;
    bool handedIn = false;
    std::string device{};
    std::string line{};  // the capability line; "" for none
    std::int32_t wantRate = 0, wantBits = 0;
  };
  // Where neither cap comes from the config, the cases expect 0 for rate and bits. A handed-in
  // output without caps logs no capability line, and the two probe cases log the probe's outcome.
  const Case cases[] = {
      {.name = "config caps",
       .maxRate = 48000,
       .line = "Output capability cap: 48000 Hz / 0-bit (source: config)",
       .wantRate = 48000},
      {.name = "config caps beat a handed-in output",
       .maxBits = 16,
       .handedIn = true,
       .line = "Output capability cap: 0 Hz / 16-bit (source: config)",
       .wantBits = 16},
      {.name = "handed-in output", .handedIn = true},
      {.name = "probe error",
       .device = std::string(256, 'x'),
       .line = "Output capability probe failed ("},
      {.name = "probe without formats",
       .line = "Output capability probe returned no native formats; advertising full format "
               "list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    Rig rig([&](PlayerConfig& config) {
      config.MaxSampleRate = c.maxRate;
      config.MaxBitDepth = c.maxBits;
      config.AudioDevice = c.device;
      // Clearing Output makes the player probe the device when both caps are 0, and create its own
      // output later.
      if (!c.handedIn) config.Output = nullptr;
      // Reconnection is enabled so the killed connection is replaced and its hello can be compared
      // with the first.
      config.Reconnect = {.Enabled = true, .InitialDelay = 10ms};
    });
    ASSERT_TRUE(rig.Connect());
    const Json want = testing::HelloFormats(c.wantRate, c.wantBits);
    EXPECT_EQ(rig.conn->Hello()["player@v1_support"]["supported_formats"], want);

    // A reconnection keeps the caps and probes no more.
    rig.conn->Kill();
    auto again = rig.server->Accept();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Hello()["player@v1_support"]["supported_formats"], want);

    // Exactly one capability line across both connections shows the caps were settled only once.
    EXPECT_EQ(log.Count("Output capability"), c.line.empty() ? 0 : 1);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    // The probe error's own message lies between the two logged fragments, so only the start and
    // the end are checked.
    if (c.name == "probe error") {
      EXPECT_TRUE(log.Contains("); advertising full format list"));
    }
  }
}

TEST(PlayerTest, OutputIsCreatedOnTheFirstStreamStartAndKept) {
  base::LogCapture log;
  // Counts every ProcessCallback call. Every tenth call sends its sample count through tenth
  // without blocking, so the callback never waits on the test.
  std::atomic<int> processed{0};
  task::Chan<int> tenth(4);
  Rig rig([&](PlayerConfig& c) {
    c.Output = nullptr;
    c.Reconnect = {.Enabled = true, .InitialDelay = 10ms};
    c.ProcessCallback = [&](std::span<std::int32_t> samples) {
      if (++processed % 10 == 0) (void)tenth.TrySend(static_cast<int>(samples.size()));
    };
  });
  ASSERT_TRUE(rig.Connect());
  constexpr std::string_view kInitialized = "Audio output initialized: ";
  // No output exists after Connect yet, because it is created on the first stream start.
  EXPECT_EQ(log.Count(kInitialized), 0);

  rig.conn->StartPCM(48000, 2, 16);
  EXPECT_EQ(rig.seen.NextState(), State("playing", 100, false, true, "pcm", 48000, 2, 16));
  EXPECT_TRUE(log.Contains(
      "Audio output initialized: device=(miniaudio default) 48000Hz/2ch/16-bit period=20ms "
      "(null/S16)"));
  // Sends ten buffers of 960 frames, 20 ms apart at 48000 Hz, starting at 60 ms. The tenth
  // callback sees 960 × 2 channels = 1920 samples.
  for (int i = 0; i < 10; ++i)
    rig.conn->Audio(1000, 960, 2, std::chrono::milliseconds(60 + 20 * i));
  EXPECT_EQ(tenth.RecvFor(kPatience), 1920);

  rig.conn->StartPCM(44100, 2, 16);
  EXPECT_EQ(rig.seen.NextState(), State("playing", 100, false, true, "pcm", 44100, 2, 16));
  // A stream start at another rate initializes the device again, which makes two initialization
  // lines.
  EXPECT_EQ(log.Count(kInitialized), 2);

  // After a reconnection the same output takes the stream: open with the
  // same format, it keeps its device (a new one would be initialized).
  rig.conn->Kill();
  auto again = rig.server->Accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(rig.seen.NextState(), State("reconnecting", 100, false, false, "pcm", 44100, 2, 16));
  EXPECT_EQ(rig.seen.NextState(), State("reconnecting", 100, false, true, "pcm", 44100, 2, 16));
  again->StartPCM(44100, 2, 16);
  EXPECT_EQ(rig.seen.NextState(), State("playing", 100, false, true, "pcm", 44100, 2, 16));
  // The stream after the reconnection has the same format, so there is no new initialization and
  // the count stays 2.
  EXPECT_EQ(log.Count(kInitialized), 2);
  // 882 frames are 20 ms at 44100 Hz, and two channels give 1764 samples on the tenth callback.
  for (int i = 0; i < 10; ++i) again->Audio(-1000, 882, 2, std::chrono::milliseconds(60 + 20 * i));
  EXPECT_EQ(tenth.RecvFor(kPatience), 1764);
  // The only error is the loss caused by Kill.
  EXPECT_EQ(rig.seen.NextError(0s), "server connection lost");
  EXPECT_FALSE(rig.seen.NextError(0s));
}

// Buffers the output takes at once skip the playback task, but only while
// that task has nothing left to play: with some offers refused and the
// playback task's writes slow, both paths take turns and every buffer still
// plays once, in release order.
TEST(PlayerTest, BuffersTakenAtOnceOrByThePlaybackTaskPlayInOrder) {
  Rig rig;
  // Offers are counted, and each whose count leaves 3 modulo 4 is refused, so about one in four
  // offered buffers goes to the playback task.
  rig.out->AcceptAtOnce([](std::int64_t n) { return n % 4 != 3; });
  // Each write on the playback task takes 30 ms, longer than the 20 ms between buffers, so that
  // task falls behind and both paths get turns.
  rig.out->SlowWrites(30ms);
  ASSERT_TRUE(rig.Connect());
  rig.conn->StartPCM(48000, 2, 16);
  constexpr int kBuffers = 40;
  for (int i = 0; i < kBuffers; ++i) {
    // Buffer i carries sample value i + 1, so its position can be read back from what is written.
    rig.conn->Audio(static_cast<std::int16_t>(i + 1), 960, 2,
                    std::chrono::milliseconds(60 + 20 * i));
  }
  int atOnce = 0;
  for (int i = 0; i < kBuffers; ++i) {
    const auto written = rig.out->NextWrite();
    ASSERT_TRUE(written) << "buffer " << i;
    // The first written sample is the sent value shifted left by eight bits: buffer 0 sends 1 and
    // expects 256, and buffer 39 sends 40 and expects 10240.
    EXPECT_EQ(written->first, (i + 1) << 8) << "buffer " << i;
    EXPECT_EQ(written->size, 1920u);
    atOnce += written->atOnce ? 1 : 0;
  }
  // Both paths must have played at least one buffer.
  EXPECT_GT(atOnce, 0);
  EXPECT_LT(atOnce, kBuffers);
  EXPECT_FALSE(rig.out->NextWrite(kQuiet)) << "a buffer played twice";
}

TEST(PlayerTest, AnOutputThatFailsToOpen) {
  {
    SCOPED_TRACE("created output whose device cannot be found");
    Rig rig([](PlayerConfig& c) {
      c.Output = nullptr;
      // A 256-character name that matches no device makes the created output fail to initialize.
      c.AudioDevice = std::string(256, 'n');
    });
    ASSERT_TRUE(rig.Connect());
    rig.conn->StartPCM(48000, 2, 16);
    EXPECT_THAT(rig.seen.NextError().value_or(""), StartsWith("failed to initialize output: "));
    // Its buffers still go to the output, and each fails.
    rig.conn->Audio(1000, 960, 2);
    EXPECT_EQ(rig.seen.NextError(), "playback error: output not initialized");
    // Each later buffer fails alike: held back, then one report a second
    // that counts them.
    for (int i = 0; i < 20; ++i) {
      rig.conn->Audio(1000, 960, 2, std::chrono::milliseconds(100 + 20 * i));
    }
    // The twenty buffers span 100 to 480 ms, and this one at 1500 ms brings the report that counts
    // those twenty as suppressed.
    rig.conn->Audio(1000, 960, 2, std::chrono::milliseconds(1500));
    EXPECT_EQ(rig.seen.NextError(), "playback error: output not initialized (20 more suppressed)");
    // No notification came of the stream start: the next one is this call's.
    EXPECT_TRUE(rig.player->SetVolume(90));
    // The failed stream start left the state idle with no format.
    EXPECT_EQ(rig.seen.NextState(), State("idle", 90, false, true));
  }
  {
    SCOPED_TRACE("handed-in output that refuses");
    Rig rig;
    ASSERT_TRUE(rig.Connect());
    rig.conn->StartPCM(48000, 2, 16);
    EXPECT_EQ(rig.seen.NextState(), State("playing", 100, false, true, "pcm", 48000, 2, 16));
    EXPECT_EQ(takeCalls(*rig.out, 3),
              (std::vector<std::string>{"open 48000/2/16", "volume 100", "muted false"}));

    // From here the handed-in output refuses both opens and writes.
    rig.out->FailOpen(true);
    rig.out->FailWrites(true);
    rig.conn->StartPCM(44100, 1, 16);
    EXPECT_EQ(rig.seen.NextError(), "failed to initialize output: device busy");
    EXPECT_EQ(rig.out->NextCall(), "open 44100/1/16");
    rig.conn->Audio(1000, 441, 1);
    EXPECT_EQ(rig.seen.NextError(), "playback error: write refused");
    EXPECT_TRUE(rig.player->Mute(true));
    // The state stays playing with the 48000/2/16 format of the last successful open, and only the
    // mute flag changes.
    EXPECT_EQ(rig.seen.NextState(), State("playing", 100, true, true, "pcm", 48000, 2, 16));
    EXPECT_EQ(rig.out->NextCall(), "muted true");

    // Opened again at the next stream start.
    rig.out->FailOpen(false);
    rig.out->FailWrites(false);
    rig.conn->StartPCM(44100, 1, 16);
    EXPECT_EQ(rig.seen.NextState(), State("playing", 100, true, true, "pcm", 44100, 1, 16));
    // After the reopen, the volume and the mute flag set earlier are applied again.
    EXPECT_EQ(takeCalls(*rig.out, 3),
              (std::vector<std::string>{"open 44100/1/16", "volume 100", "muted true"}));
    EXPECT_FALSE(rig.seen.NextError(0s));
  }
}

// An exception from the sample callback becomes a reported error; the
// consumer goes on with the next buffer.
TEST(PlayerTest, AnExceptionInTheSampleCallbackIsReported) {
  std::atomic<int> calls{0};
  Rig rig([&calls](PlayerConfig& c) {
    c.ProcessCallback = [&calls](std::span<std::int32_t>) {
      // Only the first call throws, and later calls return normally.
      if (calls++ == 0) throw std::runtime_error("callback failed");
    };
  });
  ASSERT_TRUE(rig.Connect());
  rig.conn->StartPCM(48000, 2, 16);
  EXPECT_EQ(rig.seen.NextState(), State("playing", 100, false, true, "pcm", 48000, 2, 16));
  rig.conn->Audio(1000, 960, 2);
  EXPECT_EQ(rig.seen.NextError(), "playback error: callback failed");
  rig.conn->Audio(2000, 960, 2, std::chrono::milliseconds(80));
  const auto written = rig.out->NextWrite();
  ASSERT_TRUE(written);
  // 960 frames × 2 channels.
  EXPECT_EQ(written->size, 960u * 2);
  // Only the second buffer reached the output; the buffer whose callback threw was not written.
  EXPECT_EQ(rig.out->Writes(), 1);
  EXPECT_FALSE(rig.seen.NextError(0s));
}

TEST(PlayerTest, ErrorsWithoutACallbackAreLogged) {
  base::LogCapture log;
  // With OnError cleared, the player's errors go to the log with a "Player error: " prefix.
  Rig rig([](PlayerConfig& c) { c.OnError = nullptr; });
  ASSERT_TRUE(rig.Connect());
  rig.out->FailOpen(true);
  rig.conn->StartPCM(48000, 2, 16);
  EXPECT_TRUE(log.WaitFor("Player error: failed to initialize output: device busy", kPatience));
  rig.conn->Kill();
  // The receiver's own report, as it has no callback either.
  EXPECT_TRUE(log.WaitFor("Receiver error: server connection lost", kPatience));
}

// Control calls from several tasks while the server streams, commands and
// drops the connection: proven under ThreadSanitizer.
TEST(PlayerTest, ConcurrentControlAcrossReconnections) {
  Rig rig([](PlayerConfig& c) {
    // A 5 ms first delay gives quick reconnections. OnStateChange is cleared so the thousands of
    // changes are not collected.
    c.Reconnect = {.Enabled = true, .InitialDelay = 5ms};
    c.OnStateChange = nullptr;
  });
  ASSERT_TRUE(rig.player->Connect());
  const task::Signal stop;
  task::Group controls;
  for (int t = 0; t < 2; ++t) {
    controls.Go([&, t] {
      // Each control task stops after 5000 rounds or when stop fires. Volumes stay in 0..100
      // through % 101, and the two tasks mute on different residues of i modulo 5.
      for (int i = 0; i < 5000 && !stop.Fired(); ++i) {
        (void)rig.player->SetVolume((i * 7 + t) % 101);
        (void)rig.player->Mute(i % 5 == t);
        (void)rig.player->SendCommand(t == 0 ? "next" : "pause");
        (void)rig.player->Status();
        (void)rig.player->Stats();
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    auto conn = rig.server->Accept();
    ASSERT_TRUE(conn);
    conn->StartPCM(48000, 2, 16);
    for (int i = 0; i < 10; ++i) {
      conn->Audio(static_cast<std::int16_t>(100 + i), 960, 2,
                  std::chrono::milliseconds(60 + 20 * i));
      // Server volume commands, 0 to 90, interleave with the user's calls.
      conn->Send("server/command", {{"player", {{"command", "volume"}, {"volume", 10 * i}}}});
    }
    // Waits for at least one written buffer in this round before dropping the connection.
    ASSERT_TRUE(rig.out->NextWrite());
    conn->Kill();
  }
  // Accepting a fourth connection shows the third loss was replaced before the controls stop.
  ASSERT_TRUE(rig.server->Accept());
  stop.Fire();
  controls.Wait();
  EXPECT_TRUE(rig.player->Close());
  const PlayerState last = rig.player->Status();
  EXPECT_EQ(last.State, "idle");
  EXPECT_FALSE(last.Connected);
  // The output's last recorded call must be its close.
  EXPECT_EQ(rig.out->Calls().back(), "close");
}

}  // namespace
}  // namespace tessavox::player
