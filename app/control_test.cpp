/*
 * Tests the control loops and the player callbacks, with RecordingPlayer standing in for the
 * player. RecordingPlayer puts each call on a channel as text, in order. It also updates its
 * state, so later Status calls reflect earlier SetVolume and Mute calls, as the volume loop's
 * difference check needs. Tests run a loop on a task, feed the dashboard's channels and read the
 * recorded calls back within kPatience. Callback tests collect StatusMsg values into vectors;
 * rediscovery and thread counting use a real discovery manager and the process's own threads.
 */
#include "app/control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/log_capture.h"
#include "pkg/base/testing/patience.h"
#include "pkg/task/chan.h"
#include "pkg/task/task.h"

namespace tessavox::app {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;

// Records what the control tasks ask of the player.
class RecordingPlayer final : public PlayerControls {
 public:
  // Records before updating state; handleVolumeControl reads the new state back through Status.
  base::Status SetVolume(std::int32_t volume) override {
    record("volume " + std::to_string(volume));
    std::lock_guard lock(mu_);
    state_.Volume = volume;
    return {};
  }
  base::Status Mute(bool muted) override {
    record(muted ? "mute on" : "mute off");
    std::lock_guard lock(mu_);
    state_.Muted = muted;
    return {};
  }
  player::PlayerState Status() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  engine::ReceiverStats Stats() const override {
    // Fixed statistics, so the stats test can check that each field is copied.
    return {.Received = 7,
            .Played = 5,
            .Dropped = 2,
            .BufferDepth = 120,
            .SyncRTT = 350,
            .SyncQuality = sync::QualityDegraded};
  }
  // The call is recorded even when it fails, so a test can see which command was attempted.
  base::Status SendCommand(std::string_view command) override {
    record("command " + std::string(command));
    std::lock_guard lock(mu_);
    if (failCommands_) return base::Fail("not connected");
    return {};
  }

  void SetState(std::string state, bool connected) {
    std::lock_guard lock(mu_);
    state_.State = std::move(state);
    state_.Connected = connected;
  }
  void FailCommands() {
    std::lock_guard lock(mu_);
    failCommands_ = true;
  }
  // Returns "(none)" when no call comes within kPatience, so a mismatch shows as a failed
  // comparison rather than a hang.
  std::string NextCall() { return calls_.RecvFor(kPatience).value_or("(none)"); }
  std::optional<std::string> CallWithin(std::chrono::milliseconds d) { return calls_.RecvFor(d); }

 private:
  // Waits up to kPatience for room in the 64-slot channel.
  void record(std::string call) { calls_.SendFor(std::move(call), kPatience); }

  // mu_ guards state_ and failCommands_; calls_ is a channel and is used without it.
  mutable std::mutex mu_;
  player::PlayerState state_;
  bool failCommands_ = false;
  task::Chan<std::string> calls_{64};
};

TEST(VolumeTaskTest, ChangesBecomeVolumeAndMuteAndQuitIsHandedBack) {
  base::LogCapture log;
  RecordingPlayer player;
  auto controls = ui::NewVolumeControl();
  task::Signal stop;
  task::Task volume([&] { handleVolumeControl(player, *controls, stop); });

  // The player starts from PlayerState's defaults, where both volume 40 and muted differ, so two
  // calls come: SetVolume, then Mute.
  controls->Changes.TrySend(ui::VolumeChangeMsg{.Volume = 40, .Muted = true});
  EXPECT_EQ(player.NextCall(), "volume 40");
  EXPECT_EQ(player.NextCall(), "mute on");
  EXPECT_TRUE(log.WaitFor("Volume change: 40%, muted=true", kPatience));
  // Only what differs from the player's own is asked of it.
  controls->Changes.TrySend(ui::VolumeChangeMsg{.Volume = 35, .Muted = true});
  EXPECT_EQ(player.NextCall(), "volume 35");
  controls->Changes.TrySend(ui::VolumeChangeMsg{.Volume = 35, .Muted = false});
  EXPECT_EQ(player.NextCall(), "mute off");
  // The repeat matches the player's state and asks for nothing. Waiting for its log line ensures
  // it was handled before the next change.
  controls->Changes.TrySend(ui::VolumeChangeMsg{.Volume = 35, .Muted = false});
  EXPECT_TRUE(log.WaitFor("Volume change: 35%, muted=false", kPatience));
  controls->Changes.TrySend(ui::VolumeChangeMsg{.Volume = 0, .Muted = false});
  EXPECT_EQ(player.NextCall(), "volume 0") << "the repeated change asked nothing";

  controls->Quit.TrySend(ui::QuitMsg{});
  // Quit ends the task, which puts the request back before returning.
  volume.Join();
  // The request is back on the queue for main's final wait.
  EXPECT_TRUE(controls->Quit.TryRecv().has_value());
}

// A request that came before the task began to wait still ends it, and is
// still there for the other reader.
TEST(VolumeTaskTest, QuitQueuedBeforeTheTaskStarts) {
  RecordingPlayer player;
  auto controls = ui::NewVolumeControl();
  controls->Quit.TrySend(ui::QuitMsg{});
  task::Signal stop;
  // Called directly on the test's thread. The queued request is ready at the first wait, so the
  // call returns without needing a task.
  handleVolumeControl(player, *controls, stop);
  EXPECT_TRUE(controls->Quit.TryRecv().has_value());
  // 50 ms without a call shows that no volume or mute change was asked for.
  EXPECT_EQ(player.CallWithin(50ms), std::nullopt);
}

TEST(TransportTaskTest, CommandsByStateAndText) {
  struct Case {
    const char* what;
    std::string state;
    bool connected;
    bool fail;
    std::string request;
    std::optional<std::string> sent;
    std::string logged;
  };
  const Case cases[] = {
      {"play passes through", "idle", true, false, "play", "command play", ""},
      {"next passes through", "playing", true, false, "next", "command next", ""},
      {"toggle while idle plays", "idle", true, false, "toggle", "command play", ""},
      {"toggle while playing pauses", "playing", true, false, "toggle", "command pause", ""},
      {"reconnect only logs", "playing", true, false, "reconnect", std::nullopt,
       "Manual reconnect requested"},
      {"unknown text does nothing", "playing", true, false, "louder", std::nullopt, ""},
      {"not connected", "reconnecting", false, false, "next", std::nullopt,
       "Transport command \"next\" ignored: not connected"},
      {"a failure names the command as received", "playing", true, true, "toggle", "command pause",
       "Transport command \"toggle\" failed: not connected"},
  };
  // Each case gets its own log capture, player, channels and task, so nothing carries over between
  // cases.
  for (const Case& c : cases) {
    base::LogCapture log;
    RecordingPlayer player;
    player.SetState(c.state, c.connected);
    if (c.fail) player.FailCommands();
    auto controls = ui::NewTransportControl();
    task::Signal stop;
    task::Task transport([&] { handleTransportControl(player, *controls, stop); });
    controls->Commands.TrySend(ui::TransportMsg{c.request});
    if (c.sent) {
      EXPECT_EQ(player.NextCall(), *c.sent) << c.what;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.WaitFor(c.logged, kPatience)) << c.what;
    }
    // The loop is stopped and joined before checking for absent calls, so no call can arrive after
    // the check; that is why 0 ms is enough.
    stop.Fire();
    transport.Join();
    if (!c.sent) {
      EXPECT_EQ(player.CallWithin(0ms), std::nullopt) << c.what;
    }
  }
}

TEST(StatsTaskTest, SendsStatisticsAndMakesUpNoBacklog) {
  RecordingPlayer player;
  task::Chan<ui::StatusMsg> sent(64);
  task::Signal release;
  // The first message waits until released, as with a dashboard that is slow
  // to take it; ticks missed meanwhile must not pile up.
  const StatusSender sendStatus = [&](ui::StatusMsg msg) {
    const bool first = sent.Size() == 0;
    sent.SendFor(std::move(msg), kPatience);
    // Only the first call blocks. Later calls see a non-empty channel and return at once.
    if (first) release.WaitFor(kPatience);
  };
  task::Signal stop;
  task::Task stats([&] { statsUpdateLoop(player, sendStatus, stop); });

  const std::optional<ui::StatusMsg> first = sent.RecvFor(kPatience);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Received, 7);
  EXPECT_EQ(first->Played, 5);
  EXPECT_EQ(first->Dropped, 2);
  EXPECT_EQ(first->BufferDepth, 120);
  EXPECT_EQ(first->SyncRTT, 350);
  EXPECT_EQ(first->SyncQuality, sync::QualityDegraded);
  EXPECT_GE(first->TaskCount, 2);  // this test's thread and the stats task
  // The statistics message leaves the state fields unset.
  EXPECT_FALSE(first->Connected.has_value());
  EXPECT_FALSE(first->Volume.has_value());
  EXPECT_FALSE(first->Muted.has_value());

  std::this_thread::sleep_for(1600ms);  // three ticks fall due while blocked
  release.Fire();
  // At most the one pending tick comes at once; the next waits its period.
  EXPECT_TRUE(sent.RecvFor(kPatience).has_value());
  // 250 ms is half the ticker's period, so a second backlog message would show up within it, but
  // the next regular tick would not.
  EXPECT_EQ(sent.RecvFor(250ms), std::nullopt);
  stop.Fire();
  stats.Join();
}

TEST(CallbackTest, StateChangesBecomeTwoMessagesInOrder) {
  std::vector<ui::StatusMsg> got;
  const auto onState =
      stateChangeCallback([&](ui::StatusMsg m) { got.push_back(std::move(m)); }, "192.0.2.7:8927");
  // A reconnecting state yields a format message, then a connection message with "reconnecting..."
  // in place of the address.
  onState({.State = "reconnecting",
           .Volume = 30,
           .Codec = "flac",
           .SampleRate = 48000,
           .Channels = 2,
           .BitDepth = 24,
           .Connected = false});
  onState({.State = "playing", .Connected = true});
  // Two calls give four messages, two from each call.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].PlaybackState, "reconnecting");
  EXPECT_EQ(got[0].Codec, "flac");
  EXPECT_EQ(got[0].SampleRate, 48000);
  EXPECT_EQ(got[0].Channels, 2);
  EXPECT_EQ(got[0].BitDepth, 24);
  EXPECT_EQ(got[0].Volume, std::optional<std::int32_t>(30));
  EXPECT_EQ(got[0].Muted, std::optional<bool>(false));
  // The format message never carries Connected.
  EXPECT_FALSE(got[0].Connected.has_value());
  EXPECT_FALSE(got[0].Received.has_value()) << "no statistics to reset";
  EXPECT_FALSE(got[1].Volume.has_value());
  EXPECT_FALSE(got[1].Muted.has_value());
  EXPECT_FALSE(got[1].Received.has_value());
  // The second call set no volume, so its format message carries PlayerState's default volume of
  // 0.
  EXPECT_EQ(got[2].Volume, std::optional<std::int32_t>(0));
  EXPECT_EQ(got[1].Connected, std::optional<bool>(false));
  EXPECT_EQ(got[1].ServerName, "reconnecting...");
  EXPECT_EQ(got[3].Connected, std::optional<bool>(true));
  // Once the state is not reconnecting, the address given to stateChangeCallback is shown.
  EXPECT_EQ(got[3].ServerName, "192.0.2.7:8927");

  std::vector<ui::StatusMsg> meta;
  metadataCallback([&](ui::StatusMsg m) { meta.push_back(std::move(m)); })(
      {.Title = "T", .Artist = "A", .Album = "B", .AlbumArtist = "X", .Year = 1999});
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].Title, "T");
  EXPECT_EQ(meta[0].Artist, "A");
  EXPECT_EQ(meta[0].Album, "B");
  EXPECT_FALSE(meta[0].Volume.has_value());
  EXPECT_FALSE(meta[0].Received.has_value());
}

TEST(CallbackTest, ErrorsAreLogged) {
  base::LogCapture log;
  errorCallback()(base::Error("playback error: stalled"));
  EXPECT_TRUE(log.Contains("Player error: playback error: stalled"));
}

TEST(RediscoverTest, TakesAWaitingAnswerTimesOutAndCancels) {
  base::LogCapture log;
  // Port 0: this manager's own announcements and answers are never queued.
  std::unique_ptr<discovery::Manager> manager =
      discovery::NewManager(discovery::Config{"rediscover-test", 0, false});
  const player::RediscoverFunc rediscover = rediscoverCallback(*manager);

  auto den = std::make_shared<discovery::ServerInfo>();
  den->Name = "Den._tessavox-server._tcp.local.";
  den->Host = "192.0.2.9";
  den->Port = 8927;
  // Queued before the call, so rediscover takes it without waiting.
  manager->Servers().TrySend(std::move(den));
  task::Signal never;
  base::Result<std::string> found = rediscover(never);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, "192.0.2.9:8927");
  EXPECT_TRUE(log.Contains("Rediscovered server at 192.0.2.9:8927"));

  task::Signal cancel;
  // Fired before the call. The queue is empty after the first take, so cancel is the only case
  // that can be ready.
  cancel.Fire();
  base::Result<std::string> cancelled = rediscover(cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(), "context canceled");

  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> none = rediscover(never);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "rediscover timed out");
  // Checking for 4900 ms rather than 5 s leaves a margin for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

TEST(TaskCountTest, CountsThisProcessThreads) {
  const std::int32_t before = countTasks();
  task::Signal release;
  // The extra thread blocks on release, so it is still alive when counted.
  task::Task extra([&] { release.Wait(); });
  // The count must be exactly one more, so no other thread may start or end in between.
  EXPECT_EQ(countTasks(), before + 1);
  release.Fire();
}

}  // namespace
}  // namespace tessavox::app
