#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/flags.h"

namespace tessavox::app {

// The player's command-line options, defined on `set` in the order of their
// table. Each member refers to the option's current value in `set`.
struct PlayerOptions {
  PlayerOptions();
  PlayerOptions(const PlayerOptions&) = delete;
  PlayerOptions& operator=(const PlayerOptions&) = delete;

  base::FlagSet set;
  const std::string& server;
  const int32_t& port;
  const std::string& name;
  const int32_t& bufferMs;
  const int32_t& staticDelayMs;
  const std::string& logFile;
  const bool& noTui;
  const bool& streamLogs;
  const std::string& productName;
  const std::string& manufacturer;
  const bool& noReconnect;
  const bool& daemon;
  const std::string& preferredCodec;
  const int32_t& bufferCapacity;
  const std::string& clientID;
  const std::string& config;
  const std::string& audioDevice;
  const bool& listAudioDevices;
  const int32_t& maxSampleRate;
  const int32_t& maxBitDepth;
  const std::string& outputBackend;
};

// The options that only the command line sets: client-id, config and
// list-audio-devices.
const std::set<std::string>& NeverOverlaid();

// What the overlay must leave alone: NeverOverlaid() and every option that
// the command line gave.
std::set<std::string> OverlaySkipSet(const base::FlagSet& set);

// One playback device as the listing shows it.
struct ListedDevice {
  std::string name;
  bool isDefault = false;
};
using DeviceLister = std::function<base::Result<std::vector<ListedDevice>>()>;

// The playback devices of the default output backend's device layer.
base::Result<std::vector<ListedDevice>> listOutputDevices();

// Writes the device listing to `out`; a failed listing is returned unchanged
// and nothing is written.
base::Status printPlaybackDevices(std::ostream& out, const DeviceLister& list);

// The device-listing mode: the listing on `out` and status 0, or
// "failed to list audio devices: ..." on `err` and status 1.
int runDeviceListing(std::ostream& out, std::ostream& err, const DeviceLister& list);

}  // namespace tessavox::app
