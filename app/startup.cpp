/*
 * Works out the player's name, client ID and static delay from options and the loaded config,
 * writing new values back into the loaded file or the per-user one, and builds and connects the
 * player on a task of its own. The task stores the built player under mu_ and reads stopping_
 * under the same lock. So Stop either finds the player and closes it, which ends a Connect under
 * way, or has already set stopping_, and then the task skips Connect. Take and Stop both join the
 * task before they read failed_ or player_.
 */
#include "app/startup.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/tessavox/config/client_id.h"
#include "pkg/tessavox/config/config_common.h"

namespace tessavox::app {
namespace {

// The loaded path, else the per-user one; empty (after a log line naming
// `key`) when neither is known.
std::string persistencePath(const std::string& loadedPath, const char* key) {
  if (!loadedPath.empty()) return loadedPath;
  base::Result<std::string> path = config::DefaultPlayerConfigPath();
  if (!path) {
    base::Logf("{}: no config path available for persistence: {}", key, path.error().Message());
    return {};
  }
  return *path;
}

}  // namespace

std::string playerName(const std::string& nameOption) {
  if (!nameOption.empty()) return nameOption;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is kept out of the size given to gethostname, so the zeroed last byte still ends the
  // string if the name is cut short; an empty name counts as unknown.
  const bool known = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0';
  return std::string(known ? host : "unknown") + "-tessavox-player";
}

base::Result<std::string> resolveClientIDFromConfig(
    const std::string& overrideID, const std::optional<config::PlayerConfigFile>& loaded,
    const std::string& loadedPath) {
  const std::string path = persistencePath(loadedPath, "client_id");
  config::ClientIDWriter writer;
  if (!path.empty()) {
    writer = [path](const std::string& id) {
      return config::WriteStringKey(path, "client_id", id);
    };
  }
  const std::string stored = loaded ? loaded->ClientID : std::string();
  return config::ResolveClientID(overrideID, stored, writer);
}

void persistStaticDelayToConfig(std::int32_t value,
                                const std::optional<config::PlayerConfigFile>& loaded,
                                const std::string& loadedPath) {
  const std::string path = persistencePath(loadedPath, "static_delay_ms");
  if (path.empty()) return;
  const std::optional<std::int32_t> current = loaded ? loaded->StaticDelayMs : std::nullopt;
  const base::Result<bool> written = config::PersistStaticDelay(path, current, value);
  if (!written) {
    base::Logf("static_delay_ms: failed to persist: {}", written.error().Message());
  } else if (*written) {
    base::Logf("static_delay_ms: persisted {} to {}", value, path);
  }
}

PlayerStart::PlayerStart(Build build)
    : task_("tv-connect", [this, build = std::move(build)] { run(build); }) {}

PlayerStart::~PlayerStart() {
  if (task_.Joinable()) (void)Stop();
}

void PlayerStart::run(const Build& build) {
  base::Result<std::unique_ptr<player::Player>> built = build();
  if (!built) {
    failed_ = built.error();
    finished_.Fire();
    return;
  }
  // The raw pointer stays usable after the move below because player_ keeps owning the object
  // until the task is joined, and Stop only closes it.
  player::Player* player = built->get();
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    player_ = std::move(*built);
    // Storing player_ and reading stopping_ in one critical section means Stop cannot miss both:
    // it sees the player to close, or the task sees stopping_.
    stopping = stopping_;
  }
  // Stop closes the player while this waits, which ends the connect at once.
  if (!stopping) {
    if (const base::Status connected = player->Connect(); !connected) {
      failed_ = base::Error::Wrap("Connection failed", connected.error());
    }
  }
  finished_.Fire();
}

base::Result<std::unique_ptr<player::Player>> PlayerStart::Take() {
  task_.Join();
  // The join makes failed_ and player_ safe to read without the lock.
  if (failed_) return std::unexpected(*failed_);
  return std::move(player_);
}

std::optional<base::Status> PlayerStart::Stop() {
  player::Player* player = nullptr;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    player = player_.get();
  }
  std::optional<base::Status> closed;
  // Closing before the join lets a Connect under way return, so the join does not wait out the
  // handshake.
  if (player != nullptr) closed = player->Close();
  task_.Join();
  // A player stored after stopping_ was set was never connected; it is closed only once the task
  // has ended, and player_ still owns it.
  if (player == nullptr && player_) closed = player_->Close();
  return closed;
}

}  // namespace tessavox::app
