/*
 * Tests the dashboard model through Update: keys, status merges, window sizes, transient timers
 * and the device picker. Each case builds a fresh model with real control holders, sends messages,
 * then drains the queues without waiting to see what reached the player. The picker cases replace
 * the device lister and the config writer with fakes. The fakes return fixed devices and record
 * each write as path|key|value, failing on request.
 */
#include "internal/ui/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessavox::ui {
namespace {

using output::PlaybackDevice;

// Key names are the strings handleKey compares, e.g. "up", "ctrl+c", or " " for the space bar.
term::KeyMsg key(std::string k) { return term::KeyMsg{std::move(k)}; }

// The model as Run builds it, with both holders.
Model dashboard() {
  Model m = NewModel();
  m.volumeCtrl = NewVolumeControl();
  m.transportCtrl = NewTransportControl();
  // A fixed 80 by 24 size gives View a width to lay its lines out in.
  m.width = 80;
  m.height = 24;
  return m;
}

// TryRecv returns nothing on an empty queue, so the drain never blocks; results come in the order
// they were sent.
std::vector<VolumeChangeMsg> drain(VolumeControl& v) {
  std::vector<VolumeChangeMsg> out;
  while (auto c = v.Changes.TryRecv()) out.push_back(*c);
  return out;
}

std::vector<std::string> drain(TransportControl& t) {
  std::vector<std::string> out;
  while (auto c = t.Commands.TryRecv()) out.push_back(c->Command);
  return out;
}

// Run accepts null holders. The program it returns exists, but its done signal has not fired
// because no loop was started.
TEST(ModelTest, NewModelAndRun) {
  const Model m = NewModel();
  EXPECT_EQ(m.state, "idle");
  EXPECT_EQ(m.playbackState, "idle");
  EXPECT_EQ(m.volume, 100);
  EXPECT_FALSE(m.muted);
  EXPECT_EQ(m.width, 0);
  EXPECT_EQ(m.mode, modeNormal);
  // An empty command converts to false.
  EXPECT_FALSE(m.Init());
  auto program = ui::Run(nullptr, nullptr, "/tmp/p.yaml", "dev");
  ASSERT_TRUE(program.has_value());
  EXPECT_NE(*program, nullptr);
  EXPECT_FALSE((*program)->Done().Fired());  // not started
}

TEST(ModelTest, NormalKeys) {
  struct Case {
    std::string key;
    std::vector<std::string> commands;
    std::optional<VolumeChangeMsg> change;
    bool quit;
    bool showDebug;
    uiMode mode;
  };
  // Each case starts at volume 50, unmuted. Only the listed lowercase keys act: capitals, enter,
  // esc and unknown keys give no command, no queued message and no change.
  const Case cases[] = {
      {" ", {"toggle"}, std::nullopt, false, false, modeNormal},
      {"n", {"next"}, std::nullopt, false, false, modeNormal},
      {"p", {"previous"}, std::nullopt, false, false, modeNormal},
      {"r", {"reconnect"}, std::nullopt, false, false, modeNormal},
      {"m", {}, VolumeChangeMsg{50, true}, false, false, modeNormal},
      {"up", {}, VolumeChangeMsg{55, false}, false, false, modeNormal},
      {"down", {}, VolumeChangeMsg{45, false}, false, false, modeNormal},
      {"d", {}, std::nullopt, false, true, modeNormal},
      {"o", {}, std::nullopt, false, false, modeDevicePicker},
      {"q", {}, std::nullopt, true, false, modeNormal},
      {"ctrl+c", {}, std::nullopt, true, false, modeNormal},
      {"Q", {}, std::nullopt, false, false, modeNormal},
      {"N", {}, std::nullopt, false, false, modeNormal},
      {"enter", {}, std::nullopt, false, false, modeNormal},
      {"esc", {}, std::nullopt, false, false, modeNormal},
      {"M", {}, std::nullopt, false, false, modeNormal},
      {"x", {}, std::nullopt, false, false, modeNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Model m = dashboard();
    m.volume = 50;
    // An empty device list lets "o" open the picker without asking the sound system.
    m.listPlaybackDevices = [] { return base::Result<std::vector<PlaybackDevice>>{}; };
    auto [next, cmd] = m.Update(key(c.key));
    EXPECT_EQ(drain(*m.transportCtrl), c.commands);
    const auto changes = drain(*m.volumeCtrl);
    if (c.change) {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].Volume, c.change->Volume);
      EXPECT_EQ(changes[0].Muted, c.change->Muted);
      EXPECT_EQ(next.volume, c.change->Volume);
      EXPECT_EQ(next.muted, c.change->Muted);
    } else {
      EXPECT_TRUE(changes.empty());
      EXPECT_EQ(next.volume, 50);
      EXPECT_FALSE(next.muted);
    }
    // Quit both puts a message on the Quit queue and returns the quit command.
    EXPECT_EQ(m.volumeCtrl->Quit.TryRecv().has_value(), c.quit);
    EXPECT_EQ(cmd.IsQuit(), c.quit);
    // A command is true only when it does something; among these keys, only the quit keys produce
    // one.
    EXPECT_EQ(static_cast<bool>(cmd), c.quit);
    EXPECT_EQ(next.showDebug, c.showDebug);
    EXPECT_EQ(next.mode, c.mode);
  }
}

TEST(ModelTest, VolumeLimitsAndMute) {
  struct Case {
    int32_t start;
    bool muted;
    std::string key;
    int32_t want;
    std::optional<VolumeChangeMsg> put;
  };
  // 97 up clamps to 100 and 3 down clamps to 0, while at 100 and at 0 nothing is sent. Up while
  // muted sends the new volume still muted. Mute at 0 still sends, since mute ignores the volume.
  const Case cases[] = {
      {97, false, "up", 100, VolumeChangeMsg{100, false}},
      {100, false, "up", 100, std::nullopt},
      {3, false, "down", 0, VolumeChangeMsg{0, false}},
      {0, false, "down", 0, std::nullopt},
      {40, true, "up", 45, VolumeChangeMsg{45, true}},
      {0, false, "m", 0, VolumeChangeMsg{0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " at " + std::to_string(c.start));
    Model m = dashboard();
    m.volume = c.start;
    m.muted = c.muted;
    const auto [next, cmd] = m.Update(key(c.key));
    EXPECT_EQ(next.volume, c.want);
    const auto changes = drain(*m.volumeCtrl);
    ASSERT_EQ(changes.size(), c.put ? 1u : 0u);
    if (c.put) {
      EXPECT_EQ(changes[0].Volume, c.put->Volume);
      EXPECT_EQ(changes[0].Muted, c.put->Muted);
    }
  }
}

TEST(ModelTest, MuteTwicePutsTwoChanges) {
  Model m = dashboard();
  m.volume = 30;
  // Each Update works on the model the one before returned, so the second press sees muted and
  // turns it off.
  m = m.Update(key("m")).first.Update(key("m")).first;
  const auto changes = drain(*m.volumeCtrl);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].Muted);
  EXPECT_FALSE(changes[1].Muted);
  EXPECT_EQ(changes[0].Volume, 30);
  EXPECT_EQ(changes[1].Volume, 30);
}

TEST(ModelTest, FullQueuesDropButTheModelFollows) {
  Model m = dashboard();
  m.volume = 0;
  // Eleven presses from 0 take the model to 55. The queue holds the first ten changes, 5 through
  // 50, and the eleventh, 55, is dropped.
  for (int i = 0; i < 11; ++i) m = m.Update(key("up")).first;
  EXPECT_EQ(m.volume, 55);
  const auto changes = drain(*m.volumeCtrl);
  ASSERT_EQ(changes.size(), 10u);  // the eleventh was dropped
  EXPECT_EQ(changes.back().Volume, 50);

  // The transport queue also stops at ten, so two of the twelve presses are lost.
  for (int i = 0; i < 12; ++i) m = m.Update(key("n")).first;
  EXPECT_EQ(drain(*m.transportCtrl).size(), 10u);

  // A waiting quit request: the second is dropped and the loop still quits.
  EXPECT_TRUE(m.Update(key("q")).second.IsQuit());
  EXPECT_TRUE(m.Update(key("ctrl+c")).second.IsQuit());
  // Exactly one quit message waits in the one-slot queue.
  EXPECT_TRUE(m.volumeCtrl->Quit.TryRecv().has_value());
  EXPECT_FALSE(m.volumeCtrl->Quit.TryRecv().has_value());
}

// Without holders every key still updates the model and quit still returns its command; transport
// keys just give no command.
TEST(ModelTest, AbsentHolders) {
  Model m = NewModel();
  for (const char* k : {" ", "n", "p", "r"}) {
    const auto [next, cmd] = m.Update(key(k));
    EXPECT_FALSE(cmd);
  }
  // Mute, then down from the default 100, gives muted at 95.
  m = m.Update(key("m")).first.Update(key("down")).first;
  EXPECT_TRUE(m.muted);
  EXPECT_EQ(m.volume, 95);
  EXPECT_TRUE(m.Update(key("q")).second.IsQuit());
  EXPECT_TRUE(m.Update(key("ctrl+c")).second.IsQuit());
}

// A base model with every field set. Each case applies one status message and compares the result
// with base plus the listed edits, so a field changed outside that list fails the case.
TEST(ModelTest, ApplyStatusMergeRules) {
  Model base = NewModel();
  base.connected = true;
  base.serverName = "old:1";
  base.playbackState = "playing";
  base.syncRTT = 1200;
  base.syncQuality = sync::QualityDegraded;
  base.codec = "flac";
  base.sampleRate = 48000;
  base.channels = 2;
  base.bitDepth = 24;
  base.title = "T";
  base.artist = "A";
  base.album = "B";
  base.artworkPath = "/art";
  base.volume = 40;
  base.muted = true;
  base.received = 5;
  base.played = 4;
  base.dropped = 3;
  base.bufferDepth = 200;
  base.taskCount = 9;
  base.showDebug = true;
  base.transientMsg = "hi";

  struct Case {
    std::string name;
    StatusMsg msg;
    std::function<void(Model&)> expect;  // changes from base
  };
  // The cases fix the merge rules. An absent optional keeps its field and an empty string keeps
  // its text. An RTT of 0 keeps the quality. A codec carries the format, and a title carries the
  // artist and album.
  const Case cases[] = {
      {"connected false", StatusMsg{.Connected = false}, [](Model& m) { m.connected = false; }},
      {"connected absent", StatusMsg{}, [](Model&) {}},
      {"server name", StatusMsg{.ServerName = "new:2"}, [](Model& m) { m.serverName = "new:2"; }},
      {"playback state", StatusMsg{.PlaybackState = "reconnecting"},
       [](Model& m) { m.playbackState = "reconnecting"; }},
      {"rtt 0 keeps quality", StatusMsg{.SyncRTT = 0, .SyncQuality = sync::QualityLost},
       [](Model&) {}},
      {"rtt and quality", StatusMsg{.SyncRTT = 840, .SyncQuality = sync::QualityGood},
       [](Model& m) {
         m.syncRTT = 840;
         m.syncQuality = sync::QualityGood;
       }},
      {"codec with zeros", StatusMsg{.Codec = "pcm"},
       [](Model& m) {
         m.codec = "pcm";
         m.sampleRate = 0;
         m.channels = 0;
         m.bitDepth = 0;
       }},
      {"format without codec", StatusMsg{.SampleRate = 44100, .BitDepth = 16}, [](Model&) {}},
      {"title empties artist", StatusMsg{.Title = "New", .Album = "Alb"},
       [](Model& m) {
         m.title = "New";
         m.artist = "";
         m.album = "Alb";
       }},
      {"artist without title", StatusMsg{.Artist = "X"}, [](Model&) {}},
      {"artwork", StatusMsg{.ArtworkPath = "/b"}, [](Model& m) { m.artworkPath = "/b"; }},
      {"volume 0 is a volume", StatusMsg{.Volume = 0}, [](Model& m) { m.volume = 0; }},
      {"volume", StatusMsg{.Volume = 70}, [](Model& m) { m.volume = 70; }},
      {"unmuted", StatusMsg{.Muted = false}, [](Model& m) { m.muted = false; }},
      {"volume and mute", StatusMsg{.Volume = 25, .Muted = true},
       [](Model& m) {
         m.volume = 25;
         m.muted = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // want starts as a copy of base, then takes the case's edits.
    Model want = base;
    c.expect(want);
    const Model got = base.Update(c.msg).first;
    EXPECT_EQ(got.connected, want.connected);
    EXPECT_EQ(got.serverName, want.serverName);
    EXPECT_EQ(got.playbackState, want.playbackState);
    EXPECT_EQ(got.syncRTT, want.syncRTT);
    EXPECT_EQ(got.syncQuality, want.syncQuality);
    EXPECT_EQ(got.codec, want.codec);
    EXPECT_EQ(got.sampleRate, want.sampleRate);
    EXPECT_EQ(got.channels, want.channels);
    EXPECT_EQ(got.bitDepth, want.bitDepth);
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.artist, want.artist);
    EXPECT_EQ(got.album, want.album);
    EXPECT_EQ(got.artworkPath, want.artworkPath);
    EXPECT_EQ(got.volume, want.volume);
    EXPECT_EQ(got.muted, want.muted);
    // Only a statistics update changes the statistics.
    EXPECT_EQ(got.received, 5);
    EXPECT_EQ(got.played, 4);
    EXPECT_EQ(got.dropped, 3);
    EXPECT_EQ(got.bufferDepth, 200);
    EXPECT_EQ(got.taskCount, 9);
    // Never touched by a status update.
    EXPECT_TRUE(got.showDebug);
    EXPECT_EQ(got.mode, modeNormal);
    EXPECT_EQ(got.transientMsg, "hi");
    EXPECT_EQ(got.state, "idle");
  }
  // A status message with statistics fields sets all five counters; a nonzero RTT rides along.
  const Model stats = base.Update(StatusMsg{.SyncRTT = 5,
                                            .Received = 7,
                                            .Played = 6,
                                            .Dropped = 1,
                                            .BufferDepth = 120,
                                            .TaskCount = 12})
                          .first;
  EXPECT_EQ(stats.received, 7);
  EXPECT_EQ(stats.played, 6);
  EXPECT_EQ(stats.dropped, 1);
  EXPECT_EQ(stats.bufferDepth, 120);
  EXPECT_EQ(stats.taskCount, 12);
  // A statistics update of zeros is one too.
  const Model zeros =
      stats.Update(StatusMsg{.Received = 0, .Played = 0, .Dropped = 0, .BufferDepth = 0}).first;
  EXPECT_EQ(zeros.received + zeros.played + zeros.dropped + zeros.bufferDepth, 0);
  EXPECT_EQ(zeros.taskCount, 12);
}

// The screen shows the player's volume and mute flag as reported, and the
// keys change from them.
TEST(ModelTest, KeysChangeFromThePlayersVolume) {
  struct Case {
    std::string name;
    StatusMsg reported;
    std::string key;
    VolumeChangeMsg put;
    std::string line;  // the volume line's text
  };
  // The bar has 20 cells, one per 5 percent, so 25% fills 5, 30% fills 6 and 5% fills 1. The mute
  // mark follows only when muted.
  const Case cases[] = {
      {"down from the server's volume while muted", StatusMsg{.Volume = 30, .Muted = true}, "down",
       VolumeChangeMsg{25, true}, "Volume: [█████░░░░░░░░░░░░░░░] 25% 🔇"},
      {"unmute at the server's volume", StatusMsg{.Volume = 30, .Muted = true}, "m",
       VolumeChangeMsg{30, false}, "Volume: [██████░░░░░░░░░░░░░░] 30%"},
      {"up from 0", StatusMsg{.Volume = 0, .Muted = false}, "up", VolumeChangeMsg{5, false},
       "Volume: [█░░░░░░░░░░░░░░░░░░░] 5%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The volume reported in a status message sends nothing back to the player.
    const Model reported = dashboard().Update(c.reported).first;
    EXPECT_TRUE(drain(*reported.volumeCtrl).empty());
    // The key works from the reported values: 30 muted, then down, gives 25 still muted.
    const Model next = reported.Update(key(c.key)).first;
    const auto changes = drain(*next.volumeCtrl);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Volume, c.put.Volume);
    EXPECT_EQ(changes[0].Muted, c.put.Muted);
    // Blanks follow: no mute mark where none is due.
    EXPECT_NE(next.View().find(c.line + "    "), std::string::npos) << next.View();
  }
}

// A size message sets width and height with no command. A message of an unknown type, a string
// here, changes nothing that the screen shows.
TEST(ModelTest, WindowSizeAndOtherMessages) {
  const Model m = NewModel();
  const auto [sized, cmd] = m.Update(term::WindowSizeMsg{120, 40});
  EXPECT_EQ(sized.width, 120);
  EXPECT_EQ(sized.height, 40);
  EXPECT_FALSE(cmd);
  const auto [same, none] = sized.Update(std::string("something else"));
  EXPECT_EQ(same.View(), sized.View());
  EXPECT_FALSE(none);
}

// Each withTransient raises the nonce and returns a 3-second timer. Make builds the expiry message
// that timer would deliver.
TEST(ModelTest, TransientNonces) {
  Model m = dashboard();
  auto [first, firstTimer] = m.withTransient("one");
  EXPECT_EQ(first.transientMsg, "one");
  EXPECT_EQ(first.transientNonce, 1u);
  ASSERT_TRUE(firstTimer.IsTimer());
  EXPECT_EQ(firstTimer.After(), std::chrono::seconds(3));

  auto [second, secondTimer] = first.withTransient("two");
  EXPECT_EQ(second.transientNonce, 2u);
  // The first one's expiry must not cut the second one short.
  Model after = second.Update(firstTimer.Make()).first;
  EXPECT_EQ(after.transientMsg, "two");
  after = after.Update(secondTimer.Make()).first;
  EXPECT_EQ(after.transientMsg, "");
  // Clearing the text leaves the nonce; only withTransient changes it.
  EXPECT_EQ(after.transientNonce, 2u);

  Model wrap = dashboard();
  // At the largest value the increment wraps to 0, and the timer still matches.
  wrap.transientNonce = UINT64_MAX;
  auto [wrapped, wrapTimer] = wrap.withTransient("w");
  EXPECT_EQ(wrapped.transientNonce, 0u);
  EXPECT_EQ(wrapped.Update(wrapTimer.Make()).first.transientMsg, "");
}

// Device picker ----------------------------------------------------------

const std::vector<PlaybackDevice> kDevices = {
    {.Name = "alpha, One", .IsDefault = false, .ID = {}},
    {.Name = "beta, Two", .IsDefault = true, .ID = {}},
    {.Name = "gamma, Three", .IsDefault = false, .ID = {}},
};

// The fake writer's record, shared by pointer: each call as path|key|value, plus an error text to
// return when set.
struct Writes {
  std::vector<std::string> calls;
  std::optional<std::string> fail;
};

Model withPicker(std::vector<PlaybackDevice> devices, std::string audioDevice,
                 std::string configPath, std::shared_ptr<Writes> writes) {
  Model m = dashboard();
  m.audioDevice = std::move(audioDevice);
  m.configPath = std::move(configPath);
  // The lambda captures the devices by value, so each open lists the same rows.
  m.listPlaybackDevices = [devices] { return base::Result<std::vector<PlaybackDevice>>(devices); };
  m.writeConfigKey = [writes](const std::string& path, std::string_view k,
                              std::string_view v) -> base::Status {
    writes->calls.push_back(path + "|" + std::string(k) + "|" + std::string(v));
    if (writes->fail) return base::Fail(*writes->fail);
    return {};
  };
  return m;
}

// Opening selects the row whose name equals the configured device byte for byte. Otherwise it
// selects the default device's row, and failing that row 0, which an empty list also gets.
TEST(DevicePickerTest, OpeningSelectsTheRow) {
  struct Case {
    std::vector<PlaybackDevice> devices;
    std::string current;
    int32_t index;
  };
  const Case cases[] = {
      {kDevices, "gamma, Three", 2},
      {kDevices, "missing", 1},
      {kDevices, "", 1},
      {kDevices, "gamma", 1},  // byte for byte, not the short name
      {{kDevices[0], kDevices[2]}, "", 0},
      {{}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    auto writes = std::make_shared<Writes>();
    const Model m = withPicker(c.devices, c.current, "/cfg", writes).Update(key("o")).first;
    EXPECT_EQ(m.mode, modeDevicePicker);
    EXPECT_EQ(m.picker.index, c.index);
    EXPECT_EQ(m.picker.current, c.current);
    EXPECT_TRUE(m.picker.saveEnabled);
    EXPECT_FALSE(m.picker.loadErr.has_value());
  }
  // A failed listing keeps its error, shows no devices, turns saving off and leaves nothing
  // selected.
  auto writes = std::make_shared<Writes>();
  Model failing = withPicker(kDevices, "", "", writes);
  failing.listPlaybackDevices = [] {
    return base::Result<std::vector<PlaybackDevice>>(base::Fail("no sound system"));
  };
  const Model m = failing.Update(key("o")).first;
  ASSERT_TRUE(m.picker.loadErr.has_value());
  EXPECT_EQ(m.picker.loadErr->Message(), "no sound system");
  EXPECT_TRUE(m.picker.devices.empty());
  EXPECT_FALSE(m.picker.saveEnabled);
  EXPECT_FALSE(m.picker.selected().has_value());
}

// In the picker, up and down move through the list and stop at its ends. q, esc, ctrl+c, o or any
// other key closes it without writing. Enter with no config path, or on an empty list, keeps it
// open.
TEST(DevicePickerTest, Keys) {
  struct Case {
    std::string name;
    std::vector<PlaybackDevice> devices;
    std::string current;
    std::string configPath;
    std::vector<std::string> keys;
    uiMode mode;
    int32_t index;
  };
  const Case cases[] = {
      {"down", kDevices, "", "/cfg", {"down"}, modeDevicePicker, 2},
      {"down on the last row", kDevices, "", "/cfg", {"down", "down"}, modeDevicePicker, 2},
      {"up", kDevices, "", "/cfg", {"up"}, modeDevicePicker, 0},
      {"up on the first row", kDevices, "", "/cfg", {"up", "up"}, modeDevicePicker, 0},
      {"q closes", kDevices, "", "/cfg", {"q"}, modeNormal, 1},
      {"esc closes", kDevices, "", "/cfg", {"esc"}, modeNormal, 1},
      {"ctrl+c closes", kDevices, "", "/cfg", {"ctrl+c"}, modeNormal, 1},
      {"o closes", kDevices, "", "/cfg", {"o"}, modeNormal, 1},
      {"other keys close", kDevices, "", "/cfg", {"x"}, modeNormal, 1},
      {"enter without a path", kDevices, "", "", {"enter"}, modeDevicePicker, 1},
      {"empty list up", {}, "", "/cfg", {"up"}, modeDevicePicker, 0},
      {"empty list down", {}, "", "/cfg", {"down"}, modeDevicePicker, 0},
      {"empty list enter", {}, "", "/cfg", {"enter"}, modeDevicePicker, 0},
      {"empty list other", {}, "", "/cfg", {"m"}, modeNormal, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writes = std::make_shared<Writes>();
    Model m = withPicker(c.devices, c.current, c.configPath, writes).Update(key("o")).first;
    term::Cmd cmd;
    // std::tie assigns both halves of each returned pair, so cmd ends as the last key's command.
    for (const auto& k : c.keys) std::tie(m, cmd) = m.Update(key(k));
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_EQ(m.picker.index, c.index);
    EXPECT_FALSE(cmd);
    EXPECT_TRUE(writes->calls.empty());
    EXPECT_EQ(m.transientMsg, "");
    // Keys of the normal screen do not reach the queues meanwhile.
    EXPECT_FALSE(m.volumeCtrl->Quit.TryRecv().has_value());
    EXPECT_TRUE(drain(*m.volumeCtrl).empty());
  }
}

// Enter saves the selected name under audio_device, closes the picker and starts a 3-second
// transient. The device already configured is not written again but shows the same text; a failing
// write shows its error.
TEST(DevicePickerTest, Saving) {
  struct Case {
    std::string name;
    std::string audioDevice;
    std::vector<std::string> keys;
    std::optional<std::string> fail;
    std::vector<std::string> writes;
    std::string transient;
  };
  const Case cases[] = {
      {"written",
       "",
       {"down", "enter"},
       std::nullopt,
       {"/cfg|audio_device|gamma, Three"},
       "Saved audio_device=\"gamma, Three\". Restart to apply."},
      {"same device not written",
       "beta, Two",
       {"enter"},
       std::nullopt,
       {},
       "Saved audio_device=\"beta, Two\". Restart to apply."},
      {"write failure",
       "",
       {"enter"},
       "permission denied",
       {"/cfg|audio_device|beta, Two"},
       "Save failed: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writes = std::make_shared<Writes>();
    writes->fail = c.fail;
    Model m = withPicker(kDevices, c.audioDevice, "/cfg", writes).Update(key("o")).first;
    term::Cmd cmd;
    for (const auto& k : c.keys) std::tie(m, cmd) = m.Update(key(k));
    EXPECT_EQ(m.mode, modeNormal);
    EXPECT_EQ(writes->calls, c.writes);
    EXPECT_EQ(m.transientMsg, c.transient);
    EXPECT_EQ(m.audioDevice, c.audioDevice);  // the setting shown stays
    ASSERT_TRUE(cmd.IsTimer());
    EXPECT_EQ(cmd.After(), std::chrono::seconds(3));
    // Sending the timer's message back clears the text.
    EXPECT_EQ(m.Update(cmd.Make()).first.transientMsg, "");
  }
}

// The saved text quotes the name, putting a backslash before each quote and each backslash.
TEST(DevicePickerTest, QuotedNameAndNoSelection) {
  auto writes = std::make_shared<Writes>();
  Model m = withPicker({{.Name = "a \"q\"\\b", .IsDefault = false, .ID = {}}}, "", "/c", writes);
  m = m.Update(key("o")).first.Update(key("enter")).first;
  EXPECT_EQ(m.transientMsg, "Saved audio_device=\"a \\\"q\\\"\\\\b\". Restart to apply.");

  // selected gives nothing for an index past either end, or when a load error is set even though
  // devices are present.
  devicePickerState s;
  s.devices = kDevices;
  s.index = 3;
  EXPECT_FALSE(s.selected().has_value());
  s.index = -1;
  EXPECT_FALSE(s.selected().has_value());
  s.index = 0;
  EXPECT_EQ(s.selected()->Name, "alpha, One");
  s.loadErr = base::Error("x");
  EXPECT_FALSE(s.selected().has_value());
}

// Counts characters, not bytes: past the limit it keeps limit − 1 characters and adds an ellipsis,
// so "ééééé" cut to 4 gives three é and "…".
TEST(DevicePickerTest, TruncateRunes) {
  EXPECT_EQ(truncateRunes("abc", 3), "abc");
  EXPECT_EQ(truncateRunes("abcd", 3), "ab…");
  EXPECT_EQ(truncateRunes("ééééé", 4), "ééé…");
  EXPECT_EQ(truncateRunes("", 0), "");
}

}  // namespace
}  // namespace tessavox::ui
