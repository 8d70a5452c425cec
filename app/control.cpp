/*
 * Joins the player to the terminal dashboard and to discovery. The callback builders turn player
 * events into ui::StatusMsg values and hand them to a StatusSender, which statusSenderFor aims at
 * a term::Program. The control loops block until a stop signal, read the dashboard's channels and
 * act through the PlayerControls interface. controlsOf backs that interface with a real player, so
 * tests can put a recorder in its place. statsUpdateLoop polls the player twice a second and
 * pushes statistics through the same kind of sender.
 */
#include "app/control.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/task/chan.h"
#include "pkg/task/select.h"
#include "pkg/task/ticker.h"

namespace tessavox::app {

using namespace std::chrono_literals;

StatusSender statusSenderFor(term::Program* program) {
  // A null program gives a sender that drops every message, so callers can pass a sender around
  // without checking for null. The returned lambda keeps the raw pointer, so the program must
  // outlive it.
  if (program == nullptr) return [](ui::StatusMsg) {};
  return [program](ui::StatusMsg msg) { program->Send(std::move(msg)); };
}

std::function<void(const player::PlayerState&)> stateChangeCallback(StatusSender sendStatus,
                                                                    std::string serverAddr) {
  return [sendStatus, serverAddr = std::move(serverAddr)](const player::PlayerState& state) {
    ui::StatusMsg format;
    format.PlaybackState = state.State;
    format.Codec = state.Codec;
    format.SampleRate = state.SampleRate;
    format.Channels = state.Channels;
    format.BitDepth = state.BitDepth;
    format.Volume = state.Volume;
    format.Muted = state.Muted;
    sendStatus(std::move(format));

    // The state goes out as two messages, not one. The first leaves Connected unset, and the
    // second carries only the connection fields. For example, state "reconnecting" with Connected
    // false sends a format message with PlaybackState "reconnecting", then Connected=false with
    // ServerName "reconnecting...".
    ui::StatusMsg connection;
    connection.Connected = state.Connected;
    // Only the exact state "reconnecting" replaces the name; any other state, connected or not,
    // shows the start-up address.
    connection.ServerName = state.State == "reconnecting" ? "reconnecting..." : serverAddr;
    sendStatus(std::move(connection));
  };
}

std::function<void(const engine::Metadata&)> metadataCallback(StatusSender sendStatus) {
  // Only title, artist and album are copied; other metadata fields, such as the album artist and
  // year, are dropped.
  return [sendStatus](const engine::Metadata& metadata) {
    ui::StatusMsg msg;
    msg.Title = metadata.Title;
    msg.Artist = metadata.Artist;
    msg.Album = metadata.Album;
    sendStatus(std::move(msg));
  };
}

std::function<void(const base::Error&)> errorCallback() {
  return [](const base::Error& err) { base::Logf("Player error: {}", err.Message()); };
}

player::RediscoverFunc rediscoverCallback(discovery::Manager& manager) {
  // The manager is captured by reference and must outlive the callback. The call waits for
  // whichever comes first: a server on the manager's queue, the cancel signal, or a deadline 5 s
  // from now. An entry already queued is taken without waiting.
  return [&manager](const task::Signal& cancel) -> base::Result<std::string> {
    (void)manager.Browse();  // never fails: one loop keeps answers coming
    std::optional<std::shared_ptr<discovery::ServerInfo>> found;
    task::Select select;
    const task::Select::Case onServer = select.Recv(manager.Servers(), found);
    const task::Select::Case onCancel = select.On(cancel);
    select.Until(task::Clock::now() + 5s);
    const task::Select::Case got = select.Wait();
    if (got == onServer && found && *found) {
      std::string addr = fmt::format("{}:{}", (*found)->Host, (*found)->Port);
      base::Logf("Rediscovered server at {}", addr);
      return addr;
    }
    if (got == onCancel) return base::Fail("context canceled");
    return base::Fail("rediscover timed out");
  };
}

namespace {

// Forwards every call unchanged. It holds a reference, so the player must outlive the object that
// controlsOf returns.
class RealPlayerControls final : public PlayerControls {
 public:
  explicit RealPlayerControls(player::Player& player) : player_(player) {}
  base::Status SetVolume(std::int32_t volume) override { return player_.SetVolume(volume); }
  base::Status Mute(bool muted) override { return player_.Mute(muted); }
  player::PlayerState Status() const override { return player_.Status(); }
  engine::ReceiverStats Stats() const override { return player_.Stats(); }
  base::Status SendCommand(std::string_view command) override {
    return player_.SendCommand(command);
  }

 private:
  player::Player& player_;
};

// The command to send for a transport request; nullopt for none.
std::optional<std::string> commandFor(PlayerControls& player, const std::string& request) {
  if (request == "play" || request == "pause" || request == "next" || request == "previous") {
    return request;
  }
  // Toggle reads the player's current state. Only "playing" becomes "pause"; "paused", "stopped",
  // "idle" and any other state give "play".
  if (request == "toggle") return player.Status().State == "playing" ? "pause" : "play";
  // "reconnect" is only logged and, like any unrecognised text, yields no command.
  if (request == "reconnect") base::LogLine("Manual reconnect requested");
  return std::nullopt;
}

}  // namespace

std::unique_ptr<PlayerControls> controlsOf(player::Player& player) {
  return std::make_unique<RealPlayerControls>(player);
}

void handBackQuit(ui::VolumeControl& controls) { controls.Quit.TrySend(ui::QuitMsg{}); }

void handleVolumeControl(PlayerControls& player, ui::VolumeControl& controls,
                         const task::Signal& stop) {
  for (;;) {
    std::optional<ui::QuitMsg> quit;
    std::optional<ui::VolumeChangeMsg> change;
    task::Select select;
    const task::Select::Case onQuit = select.Recv(controls.Quit, quit);
    const task::Select::Case onChange = select.Recv(controls.Changes, change);
    select.On(stop);
    const task::Select::Case got = select.Wait();
    if (got == onQuit && quit) {
      handBackQuit(controls);
      return;
    }
    // Anything other than a received change ends the loop without handing anything back: the stop
    // signal firing, or a change case that left `change` empty.
    if (got != onChange || !change) return;
    base::Logf("Volume change: {}%, muted={}", change->Volume, base::FormatBool(change->Muted));
    // Only what differs from the player's: every call is reported back to
    // the dashboard, and a report of the other value, not yet changed,
    // would undo the dashboard's newer one for a moment. The player reports
    // its own failures.
    const player::PlayerState now = player.Status();
    // Example: the player is at volume 40 and muted, and the change is {35, muted}; only
    // SetVolume(35) is called. A following {35, unmuted} calls only Mute(false).
    if (change->Volume != now.Volume) (void)player.SetVolume(change->Volume);
    if (change->Muted != now.Muted) (void)player.Mute(change->Muted);
  }
}

void handleTransportControl(PlayerControls& player, ui::TransportControl& controls,
                            const task::Signal& stop) {
  // An empty result from Recv(stop) ends the loop.
  while (std::optional<ui::TransportMsg> msg = controls.Commands.Recv(stop)) {
    // The connection check comes before commandFor, so while disconnected even "toggle" and
    // "reconnect" are logged as ignored.
    if (!player.Status().Connected) {
      base::Logf("Transport command {} ignored: not connected", base::Quote(msg->Command));
      continue;
    }
    const std::optional<std::string> command = commandFor(player, msg->Command);
    if (!command) continue;
    // The failure log quotes the request as received, such as "toggle", not the "play" or "pause"
    // it became.
    if (const base::Status sent = player.SendCommand(*command); !sent) {
      base::Logf("Transport command {} failed: {}", base::Quote(msg->Command),
                 sent.error().Message());
    }
  }
}

void statsUpdateLoop(PlayerControls& player, const StatusSender& sendStatus,
                     const task::Signal& stop) {
  // A ticker keeps at most one tick pending, so a slow dashboard never gets
  // a backlog of statistics.
  task::Ticker ticker(500ms);
  while (ticker.Wait(stop)) {
    const engine::ReceiverStats stats = player.Stats();
    // Only the statistics fields and TaskCount are set; Volume, Muted, Connected and the rest stay
    // unset, so this message carries nothing about state or volume.
    ui::StatusMsg msg;
    msg.SyncRTT = stats.SyncRTT;
    msg.SyncQuality = stats.SyncQuality;
    msg.Received = stats.Received;
    msg.Played = stats.Played;
    msg.Dropped = stats.Dropped;
    msg.BufferDepth = stats.BufferDepth;
    msg.TaskCount = countTasks();
    sendStatus(std::move(msg));
  }
}

std::int32_t countTasks() {
  std::error_code ec;
  std::int32_t n = 0;
  // If /proc/self/task cannot be opened, as on a system without procfs, ec is set, the loop never
  // runs and the count is 0. An error partway through stops the count at what was counted so far.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace tessavox::app
