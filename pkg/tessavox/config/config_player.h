#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// The player's configuration file "player.yaml".
namespace tessavox::config {

// The keys of "player.yaml". A text key counts as absent when missing or
// empty; an integer or flag key is present whenever the file gives it a value.
struct PlayerConfigFile {
  std::string Name;                       // name
  std::string Server;                     // server
  std::optional<int32_t> Port;            // port
  std::optional<int32_t> BufferMs;        // buffer_ms
  std::optional<int32_t> StaticDelayMs;   // static_delay_ms
  std::string LogFile;                    // log_file
  std::optional<bool> NoTUI;              // no_tui
  std::optional<bool> StreamLogs;         // stream_logs
  std::string ProductName;                // product_name
  std::string Manufacturer;               // manufacturer
  std::optional<bool> NoReconnect;        // no_reconnect
  std::optional<bool> Daemon;             // daemon
  std::string PreferredCodec;             // preferred_codec
  std::optional<int32_t> BufferCapacity;  // buffer_capacity
  std::string ClientID;                   // client_id
  std::string AudioDevice;                // audio_device
  std::optional<int32_t> MaxSampleRate;   // max_sample_rate
  std::optional<int32_t> MaxBitDepth;     // max_bit_depth

  bool operator==(const PlayerConfigFile&) const = default;
};

// Decodes a document by the keys above; other keys are ignored.
base::Result<PlayerConfigFile> decodePlayerConfig(const std::string& text);

// The explicit path (when not empty), $TESSAVOX_PLAYER_CONFIG (when not
// empty), the per-user "player.yaml" (when the directory is known) and
// "/etc/tessavox/player.yaml".
std::vector<std::string> playerConfigSearchPaths(std::string_view explicitPath);

struct LoadedPlayerConfig {
  std::optional<PlayerConfigFile> file;  // none when no file exists
  std::string path;                      // empty when none
};

// The first file of the search list that exists. Errors ("read PATH: ...",
// "parse PATH: ...") name the file at which the search stopped.
base::Result<LoadedPlayerConfig> LoadPlayerConfig(std::string_view explicitPath);

// File key to text for the overlay; empty for an absent record.
std::map<std::string, std::string> AsStringMap(const std::optional<PlayerConfigFile>& file);

// The per-user path of "player.yaml".
base::Result<std::string> DefaultPlayerConfigPath();

// Writes `value` under static_delay_ms unless `loaded` already holds it.
// True when the file was written.
base::Result<bool> PersistStaticDelay(const std::string& path, std::optional<int32_t> loaded,
                                      int32_t value);

}  // namespace tessavox::config
