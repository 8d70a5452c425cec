#include "app/startup.h"

#include <unistd.h>

#include <climits>

#include "pkg/base/log.h"
#include "pkg/tessavox/config/client_id.h"
#include "pkg/tessavox/config/config_common.h"

namespace tessavox::app {
namespace {

// The loaded path, else the per-user one; empty (after a log line naming
// `key`) when neither is known.
std::string persistencePath(const std::string& loadedPath, const char* key) {
  if (!loadedPath.empty()) return loadedPath;
  base::Result<std::string> path = DefaultPlayerConfigPath();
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
  const bool known = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0';
  return std::string(known ? host : "unknown") + "-tessavox-player";
}

base::Result<std::string> resolveClientID(const std::string& overrideID,
                                          const std::optional<PlayerConfigFile>& loaded,
                                          const std::string& loadedPath) {
  const std::string path = persistencePath(loadedPath, "client_id");
  ClientIDWriter writer;
  if (!path.empty()) {
    writer = [path](const std::string& id) { return WriteStringKey(path, "client_id", id); };
  }
  const std::string stored = loaded ? loaded->ClientID : std::string();
  return ResolveClientID(overrideID, stored, writer);
}

void persistStaticDelay(std::int32_t value, const std::optional<PlayerConfigFile>& loaded,
                        const std::string& loadedPath) {
  const std::string path = persistencePath(loadedPath, "static_delay_ms");
  if (path.empty()) return;
  const std::optional<std::int32_t> current = loaded ? loaded->StaticDelayMs : std::nullopt;
  const base::Result<bool> written = PersistStaticDelay(path, current, value);
  if (!written) {
    base::Logf("static_delay_ms: failed to persist: {}", written.error().Message());
  } else if (*written) {
    base::Logf("static_delay_ms: persisted {} to {}", value, path);
  }
}

}  // namespace tessavox::app
