#pragma once

// Start-up steps of the program that stand on their own.

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/tessavox/config/config_player.h"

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
base::Result<std::string> resolveClientID(const std::string& overrideID,
                                          const std::optional<PlayerConfigFile>& loaded,
                                          const std::string& loadedPath);

// Writes static_delay_ms back when the file does not hold `value` yet;
// failures are logged.
void persistStaticDelay(std::int32_t value, const std::optional<PlayerConfigFile>& loaded,
                        const std::string& loadedPath);

}  // namespace tessavox::app
