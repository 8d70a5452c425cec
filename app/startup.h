#pragma once

// Start-up steps of the program that stand on their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"
#include "pkg/tessavox/config/config_player.h"
#include "pkg/tessavox/player/player.h"

namespace tessavox::app {

// The identity compiled into the player.
inline constexpr const char* kProductName = "Tessavox Player";
inline constexpr const char* kManufacturer = "tessavox project";
inline constexpr const char* kSoftwareVersion = "1.6.3";

// The `name` option, or "<host name>-tessavox-player" ("unknown" when the
// host name cannot be read).
std::string playerName(const std::string& nameOption);

// The client ID from the override, the loaded file or a new one, written
// back into the loaded file (or the per-user one) when it is new.
base::Result<std::string> resolveClientIDFromConfig(
    const std::string& overrideID, const std::optional<config::PlayerConfigFile>& loaded,
    const std::string& loadedPath);

// Writes static_delay_ms back when the file does not hold `value` yet;
// failures are logged.
void persistStaticDelayToConfig(std::int32_t value,
                                const std::optional<config::PlayerConfigFile>& loaded,
                                const std::string& loadedPath);

// Builds and connects the player on a task of its own ("tv-connect"), so
// that the program goes on answering signals and the quit key while the
// write-backs, the device probe and the handshake take their time, and can
// give up on them at any moment.
class PlayerStart {
 public:
  // Runs first on the task: the player, or the line that ends the program.
  using Build = std::function<base::Result<std::unique_ptr<player::Player>>()>;

  explicit PlayerStart(Build build);
  // Stops unless Take or Stop came first.
  ~PlayerStart();
  PlayerStart(const PlayerStart&) = delete;
  PlayerStart& operator=(const PlayerStart&) = delete;

  // Fires once the task has ended.
  task::Signal Finished() const { return finished_; }
  // Once, after Finished: the connected player, or the line that ends the
  // program (Build's, or "Connection failed: ...").
  base::Result<std::unique_ptr<player::Player>> Take();
  // Once, instead of Take: a player that exists is closed at once, which
  // ends its connection under way; one built later is never connected and is
  // closed when the task ends. Close's result, or nothing when no player was
  // built.
  std::optional<base::Status> Stop();

 private:
  void run(const Build& build);

  std::mutex mu_;
  bool stopping_ = false;                   // guarded by mu_
  std::unique_ptr<player::Player> player_;  // guarded by mu_ until the task is joined
  std::optional<base::Error> failed_;       // the task's; read after the join
  task::Signal finished_;
  task::Task task_;  // last: it starts once everything above exists
};

}  // namespace tessavox::app
