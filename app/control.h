#pragma once

// How the program joins the player to the dashboard and to discovery: the
// status sender, the player's callbacks, and the dashboard's control tasks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/ui/model.h"
#include "internal/ui/term/program.h"
#include "pkg/base/error.h"
#include "pkg/discovery/mdns.h"
#include "pkg/task/signal.h"
#include "pkg/tessavox/engine/metadata.h"
#include "pkg/tessavox/player/player.h"
#include "pkg/tessavox/player/reconnect.h"

namespace tessavox::app {

// Hands a status message to the dashboard.
using StatusSender = std::function<void(ui::StatusMsg)>;

// Delivers to the dashboard program and waits until its loop takes the
// message or has ended; without a program it does nothing.
StatusSender statusSenderFor(term::Program* program);

// The state-change callback: two messages per change, the first with the
// playback state, the format, the volume and the mute flag, the second
// naming the start-up server address (or "reconnecting..." while
// reconnecting).
std::function<void(const player::PlayerState&)> stateChangeCallback(StatusSender sendStatus,
                                                                    std::string serverAddr);
std::function<void(const engine::Metadata&)> metadataCallback(StatusSender sendStatus);
// Logs "Player error: %v" and nothing else.
std::function<void(const base::Error&)> errorCallback();

// Asks the manager to keep browsing and takes the first server on its queue
// (one that waited there since before the loss is taken at once); "rediscover
// timed out" after 5 s.
player::RediscoverFunc rediscoverCallback(discovery::Manager& manager);

// The operations of the player that the control tasks use, so that tests can
// watch them.
class PlayerControls {
 public:
  virtual ~PlayerControls() = default;
  virtual base::Status SetVolume(std::int32_t volume) = 0;
  virtual base::Status Mute(bool muted) = 0;
  virtual player::PlayerState Status() const = 0;
  virtual engine::ReceiverStats Stats() const = 0;
  virtual base::Status SendCommand(std::string_view command) = 0;
};

// The real player behind PlayerControls.
std::unique_ptr<PlayerControls> controlsOf(player::Player& player);

// Whoever takes the dashboard's quit request puts one back at once, when
// there is room, so that every other reader of Quit sees it too.
void handBackQuit(ui::VolumeControl& controls);

// Until the quit request (or `stop`): each volume change becomes SetVolume
// and then Mute, each only where the change differs from the player's.
void handleVolumeControl(PlayerControls& player, ui::VolumeControl& controls,
                         const task::Signal& stop);
// Until `stop` fires: each transport command becomes a player command.
void handleTransportControl(PlayerControls& player, ui::TransportControl& controls,
                            const task::Signal& stop);
// Until `stop` fires: every 500 ms, the statistics and the process's thread
// count; ticks missed while a message waits are not made up.
void statsUpdateLoop(PlayerControls& player, const StatusSender& sendStatus,
                     const task::Signal& stop);

// The number of threads of this process now.
std::int32_t countTasks();

}  // namespace tessavox::app
