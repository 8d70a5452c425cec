/*
 * Declares the device picker's state and the functions around it: the state holds the listed
 * devices, a cursor index into them, the configured device name, any listing error and whether
 * saving is possible. handlePickerKey reports one of three outcomes for the caller to act on, and
 * renderPicker draws from the same fields passed separately.
 */
#pragma once

// The playback-device picker's state, keys and box.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/audio/output/query.h"
#include "pkg/base/error.h"

namespace tessavox::ui {

enum class PickerOutcome { stayOpen, close, save };

struct devicePickerState {
  std::vector<output::PlaybackDevice> devices;
  int32_t index = 0;
  std::string current;
  std::optional<base::Error> loadErr;
  bool saveEnabled = false;

  std::optional<output::PlaybackDevice> selected() const;
  PickerOutcome handlePickerKey(std::string_view key);
};

devicePickerState newDevicePicker(
    const std::function<base::Result<std::vector<output::PlaybackDevice>>()>& list,
    std::string current, bool saveEnabled);

std::string renderPicker(const std::vector<output::PlaybackDevice>& devices, int32_t index,
                         const std::string& current, const std::optional<base::Error>& loadErr,
                         bool saveEnabled, int32_t width);

// At most `limit` columns, the last one "…" when cut.
std::string truncateRunes(std::string_view text, int limit);

}  // namespace tessavox::ui
