#pragma once

// Status updates by name, shared by the dashboard run in a terminal and the
// test that predicts its screen.

#include <optional>
#include <string_view>

#include "internal/ui/model.h"

namespace tessavox::ui::testing {

inline std::optional<StatusMsg> ScenarioStatus(std::string_view name) {
  if (name == "state") {
    return StatusMsg{.PlaybackState = "playing",
                     .Codec = "flac",
                     .SampleRate = 48000,
                     .Channels = 2,
                     .BitDepth = 24};
  }
  if (name == "connect") return StatusMsg{.Connected = true, .ServerName = "192.0.2.7:8927"};
  if (name == "meta") {
    return StatusMsg{.Title = "Blue in Green", .Artist = "Quartet", .Album = "Sessions é"};
  }
  if (name == "stats") {
    return StatusMsg{.SyncRTT = 2150,
                     .SyncQuality = sync::QualityGood,
                     .Received = 1200,
                     .Played = 1180,
                     .Dropped = 2,
                     .BufferDepth = 480,
                     .TaskCount = 23};
  }
  return std::nullopt;
}

}  // namespace tessavox::ui::testing
