/*
 * Runs the playback-device picker. newDevicePicker fills its state from a listing function and
 * places the cursor, handlePickerKey moves that cursor or decides to save or close, and the Model
 * methods open the picker and turn its outcome into a config write and a transient message.
 * renderPicker draws the box from the same state, at least 60 columns wide. The Model methods work
 * on a copy and return it, leaving the model they are called on unchanged.
 */
#include "internal/ui/device_picker.h"

#include <algorithm>

#include "internal/ui/hotkey.h"
#include "internal/ui/model.h"
#include "internal/ui/tui.h"
#include "pkg/base/format.h"
#include "pkg/tessavox/config/config_common.h"

namespace tessavox::ui {

std::optional<output::PlaybackDevice> devicePickerState::selected() const {
  // Returns nothing when listing failed, the list is empty or the index is out of range, so
  // callers never index past the list.
  if (loadErr.has_value() || devices.empty() || index < 0 ||
      static_cast<std::size_t>(index) >= devices.size()) {
    return std::nullopt;
  }
  return devices[static_cast<std::size_t>(index)];
}

PickerOutcome devicePickerState::handlePickerKey(std::string_view key) {
  const auto count = static_cast<int32_t>(devices.size());
  if (key == "up") {
    // Up stops at the first row. Down stops at the last, and with no devices count - 1 is -1, so
    // index 0 is never incremented.
    if (count > 0 && index > 0) --index;
    return PickerOutcome::stayOpen;
  }
  if (key == "down") {
    if (index < count - 1) ++index;
    return PickerOutcome::stayOpen;
  }
  if (key == "enter") {
    // Enter saves only when there is a config path to write and a device to choose; otherwise the
    // picker stays open. Any other key closes it.
    return saveEnabled && count > 0 ? PickerOutcome::save : PickerOutcome::stayOpen;
  }
  return PickerOutcome::close;
}

devicePickerState newDevicePicker(
    const std::function<base::Result<std::vector<output::PlaybackDevice>>()>& list,
    std::string current, bool saveEnabled) {
  devicePickerState s;
  s.current = std::move(current);
  s.saveEnabled = saveEnabled;
  // The listing runs once, when the picker opens; a failure is kept in loadErr with the list left
  // empty, and the box then shows the error instead of rows.
  auto listed = list();
  if (!listed) {
    s.loadErr = listed.error();
    return s;
  }
  s.devices = std::move(*listed);
  const auto byName = std::find_if(s.devices.begin(), s.devices.end(),
                                   [&](const auto& d) { return d.Name == s.current; });
  const auto byDefault =
      std::find_if(s.devices.begin(), s.devices.end(), [](const auto& d) { return d.IsDefault; });
  // The cursor goes to the device named as current, else to the default one, else stays on the
  // first row; e.g. with the current name absent and the second device default, index becomes 1.
  if (byName != s.devices.end()) {
    s.index = static_cast<int32_t>(byName - s.devices.begin());
  } else if (byDefault != s.devices.end()) {
    s.index = static_cast<int32_t>(byDefault - s.devices.begin());
  }
  return s;
}

std::pair<Model, term::Cmd> Model::openDevicePicker() const {
  Model next = *this;
  // A listing function set on the model is used in place of the real output query.
  const ListDevicesFunc list =
      listPlaybackDevices ? listPlaybackDevices : ListDevicesFunc(output::ListPlaybackDevices);
  // Saving is offered only when a config path is set.
  next.picker = newDevicePicker(list, audioDevice, !configPath.empty());
  next.mode = modeDevicePicker;
  return {std::move(next), {}};
}

std::pair<Model, term::Cmd> Model::handlePickerMode(const term::KeyMsg& key) const {
  Model next = *this;
  const PickerOutcome outcome = next.picker.handlePickerKey(key.Key);
  if (outcome == PickerOutcome::stayOpen) return {std::move(next), {}};
  next.mode = modeNormal;
  if (outcome == PickerOutcome::close) return {std::move(next), {}};
  const auto device = next.picker.selected();
  if (!device.has_value()) return {std::move(next), {}};
  // Choosing the device that is already configured writes nothing but still reports it as saved; a
  // failed write replaces that message with the error.
  if (device->Name != audioDevice) {
    const WriteConfigKeyFunc write =
        writeConfigKey ? writeConfigKey : WriteConfigKeyFunc(config::WriteStringKey);
    if (auto written = write(configPath, "audio_device", device->Name); !written) {
      return next.withTransient(fmt::format("Save failed: {}", written.error().Message()));
    }
  }
  return next.withTransient(
      fmt::format("Saved audio_device={}. Restart to apply.", base::Quote(device->Name)));
}

std::string truncateRunes(std::string_view text, int limit) {
  if (displayLen(text) <= limit) return std::string(text);
  // One column is kept for the ellipsis: with limit 10 and a 12-column text, 9 columns of text
  // plus "…" make 10.
  std::string out(fitColumns(text, limit - 1));
  out += "…";
  return out;
}

std::string renderPicker(const std::vector<output::PlaybackDevice>& devices, int32_t index,
                         const std::string& current, const std::optional<base::Error>& loadErr,
                         bool saveEnabled, int32_t width) {
  // The corner, the title and the closing corner take 27 columns, so a - 27 rule characters make
  // the top line exactly a columns wide.
  const int a = std::max(width, 60);
  std::string out = "┌─ Select playback device ";
  out += repeatString("─", a - 27);
  out += "┐\n";
  if (loadErr.has_value()) {
    // Error text and device names go through printableText before they are cut, so stray control
    // bytes cannot break the box's columns.
    out += boxLine(a - 4, "  " + truncateRunes(printableText(loadErr->Message()), a - 6));
  } else if (!devices.empty()) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const auto& d = devices[i];
      std::string tags;
      if (d.IsDefault) tags = "default";
      if (d.Name == current) tags += tags.empty() ? "current" : ", current";
      const std::string shown = printableText(d.Name);
      std::string name = tags.empty() ? shown : fmt::format("{} ({})", shown, tags);
      // The selected row is built by hand instead of with boxLine, so the reverse video covers the
      // whole padded row between the borders.
      const bool isSelected = static_cast<int32_t>(i) == index;
      const std::string row =
          fmt::format("{} {}", isSelected ? ">" : " ", truncateRunes(name, a - 6));
      if (!isSelected) {
        out += boxLine(a - 4, row);
      } else {
        out += "│ ";
        out += kReverseOn;
        out += padToColumns(row, a - 4);
        out += kReverseOff;
        out += " │\n";
      }
    }
  } else {
    out += boxLine(a - 4, "  (no playback devices found)");
  }
  out += boxLine(a - 4, "");
  std::string footer = "  " + hotkey(hotkeyUpDown, "move");
  if (saveEnabled) {
    footer += "   " + hotkey(hotkeyEnter, "save") + "   ";
  } else {
    footer += "   save unavailable (no writable config path)   ";
  }
  footer += hotkey(hotkeyEsc, "cancel");
  out += "│ " + footer;
  // The footer is padded by its display width, not its byte length, because the hotkey hints hold
  // escape sequences; std::max keeps a footer wider than the box from giving a negative count.
  out.append(static_cast<std::size_t>(std::max(0, a - 4 - displayLen(footer))), ' ');
  out += " │\n";
  out += "└" + repeatString("─", a - 2) + "┘\n";
  return out;
}

}  // namespace tessavox::ui
