// The dashboard's model, the control tasks and a real player against a
// scripted server on loopback: what the screen shows, what the sink plays
// and what the server is told agree after every key and every command.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/control.h"
#include "internal/ui/model.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/protocol/testing/scripted_server.h"
#include "pkg/task/chan.h"
#include "pkg/task/task.h"
#include "pkg/tessavox/player/testing/player_testing.h"

namespace tessavox::app {
namespace {

using namespace std::chrono_literals;
using protocol::testing::ScriptedServer;
using tessavox::testing::ClientStateText;
using tessavox::testing::kPatience;
using tessavox::testing::RecordingOutput;
using Json = nlohmann::json;

// The same buffer size goes into the player's config and into every expected client/state text, so
// the two match.
constexpr std::int32_t kBufferMs = 20;
// Long enough for a stray message to show up; only where nothing may come.
constexpr auto kQuiet = 300ms;

// What one step must leave behind.
struct Want {
  // The defaults are full volume and unmuted, so a Want that gives only a label expects those as
  // well.
  std::int32_t volume = 100;
  bool muted = false;
  std::string label;  // the header's state label
};

std::string volumeLine(std::int32_t volume, bool muted) {
  std::string bar;
  // Twenty cells, filled in proportion using integer division: volume 95 fills 19, volume 25 fills
  // 5 and volume 0 fills none.
  for (int cell = 0; cell < 20; ++cell) bar += cell < volume * 20 / 100 ? "█" : "░";
  // Blanks follow a line without the mute mark.
  return fmt::format("Volume: [{}] {}%{}", bar, volume, muted ? " 🔇" : "    ");
}

// The player, its control tasks and a dashboard model that takes every
// status the player's callbacks send, on the test's task as the dashboard's
// loop would.
struct Dashboard {
  // Started as a member, so its address is known when the constructor body configures the player.
  // Because it is declared first, it is destroyed last, after the player is closed.
  std::unique_ptr<ScriptedServer> server = ScriptedServer::Start();
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>();
  // Room for 4096 statuses lets the player's callback send without waiting while the test is not
  // reading. Only when the channel is full does SendFor wait, up to kPatience, and its failure is
  // ignored.
  task::Chan<ui::StatusMsg> statuses{4096};
  std::shared_ptr<ui::VolumeControl> volumeCtrl = ui::NewVolumeControl();
  std::shared_ptr<ui::TransportControl> transportCtrl = ui::NewTransportControl();
  ui::Model model;
  std::unique_ptr<player::Player> player;
  std::unique_ptr<PlayerControls> controls;
  task::Signal stop;
  // Held as optionals so the destructor can end them at a chosen point, ahead of closing the
  // player.
  std::optional<task::Task> volumeTask, transportTask;
  std::shared_ptr<ScriptedServer::Conn> conn;

  Dashboard() {
    model = ui::NewModel();
    model.volumeCtrl = volumeCtrl;
    model.transportCtrl = transportCtrl;
    model.width = 80;
    model.height = 24;
    player::PlayerConfig c;
    c.ServerAddr = server->Addr();
    c.PlayerName = "Dashboard Test";
    c.ClientID = "dashboard-test";
    c.BufferMs = kBufferMs;
    c.Output = out;
    // Only the state-change callback is wired. No metadata or statistics loop feeds this model, so
    // statistics a test sets by hand stay as set.
    c.OnStateChange = stateChangeCallback(
        [this](ui::StatusMsg msg) { (void)statuses.SendFor(std::move(msg), kPatience); },
        server->Addr());
    player = player::NewPlayer(std::move(c));
    controls = controlsOf(*player);
    // The production control loops run against the real player, on tasks of their own, as they
    // would in the program.
    volumeTask.emplace("tv-test-volume",
                       [this] { handleVolumeControl(*controls, *volumeCtrl, stop); });
    transportTask.emplace("tv-test-transport",
                          [this] { handleTransportControl(*controls, *transportCtrl, stop); });
  }
  // Stop fires before the tasks are destroyed so that their loops return. Both tasks are gone
  // before the player is closed, while controls and player still exist; controls is declared after
  // player, so it is destroyed first.
  ~Dashboard() {
    stop.Fire();
    volumeTask.reset();
    transportTask.reset();
    (void)player->Close();
  }

  // Connected and playing a stream at full volume.
  ::testing::AssertionResult Start() {
    if (auto st = player->Connect(); !st)
      return ::testing::AssertionFailure() << st.error().Message();
    conn = server->Accept();
    if (!conn) return ::testing::AssertionFailure() << "no connection";
    // The first message after accepting must be a client/state. It is read here so that later
    // NextAny calls see only what the steps cause.
    if (conn->Next("client/state").empty()) return ::testing::AssertionFailure() << "no state";
    // Starting a 48 kHz, stereo, 16-bit stream makes the player report playing, which Shows then
    // waits for at volume 100.
    conn->StartPCM(48000, 2, 16);
    if (!Shows({.volume = 100, .muted = false, .label = "▶ Playing"})) {
      return ::testing::AssertionFailure() << "not playing:\n" << model.View();
    }
    return ::testing::AssertionSuccess();
  }

  // Only the new model is kept. The model's key handling reaches the player through the volume and
  // transport channels it was given.
  void Key(const std::string& key) { model = model.Update(term::KeyMsg{key}).first; }

  bool screenShows(const Want& want) const {
    const std::string view = model.View();
    // The label must be followed by a space, so a label matches only where it ends.
    return view.find(volumeLine(want.volume, want.muted)) != std::string::npos &&
           view.find("State:  " + want.label + " ") != std::string::npos;
  }

  // Takes statuses until the screen shows `want`; false after kPatience.
  bool Shows(const Want& want) {
    return takeStatusesUntil([&] { return screenShows(want); });
  }
  // Takes statuses until `text` is on the screen; false after kPatience.
  bool ShowsText(const std::string& text) {
    return takeStatusesUntil([&] { return model.View().find(text) != std::string::npos; });
  }

  bool takeStatusesUntil(const std::function<bool()>& done) {
    // One deadline covers the whole wait, not each message; each receive waits only for what
    // remains of it.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // done is checked before each receive, so a screen that already matches returns true at once
    // without taking a status.
    while (!done()) {
      std::optional<ui::StatusMsg> msg =
          statuses.RecvFor(deadline - std::chrono::steady_clock::now());
      if (!msg) return false;
      model = model.Update(*msg).first;
    }
    return true;
  }
};

// One step of a table: an action, what the server must be told because of
// it, and what then shows everywhere.
struct Step {
  std::string name;
  std::function<void(Dashboard&)> act;
  std::vector<std::string> wire;  // messages the server gets, in order
  Want want;
};

std::function<void(Dashboard&)> pressKey(std::string k) {
  return [k](Dashboard& d) { d.Key(k); };
}
std::function<void(Dashboard&)> serverSends(std::string type, Json payload) {
  return [type, payload](Dashboard& d) { d.conn->Send(type, payload); };
}
std::function<void(Dashboard&)> serverVolume(std::int32_t volume) {
  return serverSends("server/command", {{"player", {{"command", "volume"}, {"volume", volume}}}});
}
std::function<void(Dashboard&)> serverMute(bool mute) {
  return serverSends("server/command", {{"player", {{"command", "mute"}, {"mute", mute}}}});
}
std::function<void(Dashboard&)> serverGroupUpdate(std::string state) {
  return serverSends("group/update", {{"playback_state", state}});
}
std::string stateText(std::int32_t volume, bool muted) {
  return ClientStateText(volume, muted, kBufferMs, 0);
}
std::string command(const std::string& text) {
  return fmt::format(R"({{"type":"client/command","payload":{{"controller":{{"command":"{}"}}}}}})"
                     "\n",
                     text);
}

void runSteps(Dashboard& d, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(d);
    // Wire messages must arrive in the listed order, each within kPatience.
    for (const std::string& text : step.wire) EXPECT_EQ(d.conn->NextAny(kPatience), text);
    if (step.wire.empty()) {
      // A step with no wire messages instead needs kQuiet of silence, which proves the action sent
      // nothing, as with "down" at volume 0.
      EXPECT_EQ(d.conn->NextAny(kQuiet), std::nullopt);
    }
    EXPECT_TRUE(d.Shows(step.want)) << d.model.View();
    // The screen, the sink's recorded level and the player's own status must all agree.
    EXPECT_EQ(d.out->Heard(),
              (RecordingOutput::Level{.volume = step.want.volume, .muted = step.want.muted}));
    const player::PlayerState now = d.player->Status();
    EXPECT_EQ(now.Volume, step.want.volume);
    EXPECT_EQ(now.Muted, step.want.muted);
  }
  // Nothing more comes that would change the screen.
  while (std::optional<ui::StatusMsg> msg = d.statuses.RecvFor(kQuiet)) {
    d.model = d.model.Update(*msg).first;
  }
  // The last step's expectation is checked again after the drain, so a late status that undoes it
  // fails the test.
  EXPECT_TRUE(d.screenShows(steps.back().want)) << d.model.View();
}

TEST(DashboardPlayerTest, VolumeAndMuteAgreeEverywhere) {
  Dashboard d;
  ASSERT_TRUE(d.Start());
  // Statistics shown before stay until the next statistics update.
  d.model = d.model.Update(ui::StatusMsg{.Received = 7, .Played = 5, .Dropped = 2}).first;
  const std::string playing = "▶ Playing";
  // Each key moves the volume by 5 from whatever the player last had, including a volume the
  // server set: server volume 30 followed by down gives 25. Changing the volume while muted keeps
  // the mute.
  const std::vector<Step> steps = {
      {"m mutes", pressKey("m"), {stateText(100, true)}, {100, true, playing}},
      {"down while muted", pressKey("down"), {stateText(95, true)}, {95, true, playing}},
      {"m unmutes at what was set while muted",
       pressKey("m"),
       {stateText(95, false)},
       {95, false, playing}},
      {"server volume", serverVolume(30), {stateText(30, false)}, {30, false, playing}},
      {"server mute", serverMute(true), {stateText(30, true)}, {30, true, playing}},
      {"down from the server's volume",
       pressKey("down"),
       {stateText(25, true)},
       {25, true, playing}},
      {"m unmutes at it", pressKey("m"), {stateText(25, false)}, {25, false, playing}},
      {"up", pressKey("up"), {stateText(30, false)}, {30, false, playing}},
      {"server mute again", serverMute(true), {stateText(30, true)}, {30, true, playing}},
      {"server volume while muted", serverVolume(60), {stateText(60, true)}, {60, true, playing}},
      {"up while muted", pressKey("up"), {stateText(65, true)}, {65, true, playing}},
      {"server unmute", serverMute(false), {stateText(65, false)}, {65, false, playing}},
      {"server volume 0", serverVolume(0), {stateText(0, false)}, {0, false, playing}},
      {"down at 0 does nothing", pressKey("down"), {}, {0, false, playing}},
      {"up from 0", pressKey("up"), {stateText(5, false)}, {5, false, playing}},
      {"server volume 100", serverVolume(100), {stateText(100, false)}, {100, false, playing}},
      {"up at 100 does nothing", pressKey("up"), {}, {100, false, playing}},
  };
  runSteps(d, steps);
  // The statistics set before the steps still show, since volume and state messages carry none.
  EXPECT_NE(d.model.View().find("Stats:  RX: 7  Played: 5  Dropped: 2 "), std::string::npos)
      << d.model.View();
}

TEST(DashboardPlayerTest, SpaceResumesWhatTheServerPaused) {
  Dashboard d;
  ASSERT_TRUE(d.Start());
  // These Wants set only labels, so each also expects full volume and no mute.
  const Want playing{.label = "▶ Playing"}, paused{.label = "⏸ Paused"},
      stopped{.label = "⏹ Stopped"}, idle{.label = "● Idle"};
  // Space sends "toggle", and commandFor chooses from the player's state. The label in each Want
  // is what shows before the server answers: after "space pauses", the screen shows playing until
  // the group/update arrives.
  const std::vector<Step> steps = {
      {"space pauses", pressKey(" "), {command("pause")}, playing},
      {"the server pauses", serverGroupUpdate("paused"), {}, paused},
      {"space plays", pressKey(" "), {command("play")}, paused},
      {"the server plays", serverGroupUpdate("playing"), {}, playing},
      {"space pauses again", pressKey(" "), {command("pause")}, playing},
      {"the server stops", serverGroupUpdate("stopped"), {}, stopped},
      {"space plays after a stop", pressKey(" "), {command("play")}, stopped},
      {"a stream start plays",
       [](Dashboard& dash) { dash.conn->StartPCM(44100, 2, 16); },
       {},
       playing},
      {"the server pauses again", serverGroupUpdate("paused"), {}, paused},
      {"a stream end idles", serverSends("stream/end", Json::object()), {}, idle},
      {"space plays while idle", pressKey(" "), {command("play")}, idle},
  };
  runSteps(d, steps);
}

TEST(DashboardPlayerTest, ALostServerWithoutReconnectingShowsDisconnected) {
  Dashboard d;
  ASSERT_TRUE(d.Start());
  // The connection message names the scripted server's address, which was given to
  // stateChangeCallback.
  EXPECT_TRUE(d.ShowsText("Status: Connected to " + d.server->Addr())) << d.model.View();
  d.conn->Kill();
  EXPECT_TRUE(d.ShowsText("Status: Disconnected ")) << d.model.View();
  EXPECT_TRUE(d.ShowsText("State:  ● Idle ")) << d.model.View();
  // Space has nothing to reach, and nothing reconnects.
  base::LogCapture log;
  // Space becomes "toggle", which handleTransportControl drops with a log line because the player
  // reports not connected.
  d.Key(" ");
  EXPECT_TRUE(log.WaitFor("Transport command \"toggle\" ignored: not connected", kPatience));
  // The config built by Dashboard sets no rediscovery, and no new connection arrives within
  // kQuiet.
  EXPECT_FALSE(d.server->Accept(kQuiet));
  EXPECT_FALSE(d.player->Status().Connected);
}

}  // namespace
}  // namespace tessavox::app
