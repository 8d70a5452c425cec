#pragma once

// The dashboard's model, the messages in and out, and its control queues.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ui/device_picker.h"
#include "internal/ui/term/message.h"
#include "internal/ui/term/program.h"
#include "pkg/audio/output/query.h"
#include "pkg/base/error.h"
#include "pkg/sync/clock.h"
#include "pkg/task/chan.h"

namespace tessavox::ui {

using uiMode = int32_t;
inline constexpr uiMode modeNormal = 0;
inline constexpr uiMode modeDevicePicker = 1;

// A partial status update; see applyStatus for what each field changes.
struct StatusMsg {
  std::optional<bool> Connected{};
  std::string ServerName{};
  std::string PlaybackState{};
  int64_t SyncRTT = 0;
  sync::Quality SyncQuality = sync::QualityGood;
  std::string Codec{};
  int32_t SampleRate = 0;
  int32_t Channels = 0;
  int32_t BitDepth = 0;
  std::string Title{};
  std::string Artist{};
  std::string Album{};
  std::string ArtworkPath{};
  // The player's volume and mute flag.
  std::optional<int32_t> Volume{};
  std::optional<bool> Muted{};
  // Only the statistics updates carry these; the others leave them alone.
  std::optional<int64_t> Received{};
  std::optional<int64_t> Played{};
  std::optional<int64_t> Dropped{};
  std::optional<int32_t> BufferDepth{};
  std::optional<int32_t> TaskCount{};
};

struct VolumeChangeMsg {
  int32_t Volume = 0;
  bool Muted = false;
};

struct TransportMsg {
  std::string Command;  // "toggle", "next", "previous" or "reconnect"
};

struct QuitMsg {};

struct VolumeControl {
  task::Chan<VolumeChangeMsg> Changes{10};
  task::Chan<QuitMsg> Quit{1};
};

struct TransportControl {
  task::Chan<TransportMsg> Commands{10};
};

std::shared_ptr<VolumeControl> NewVolumeControl();
std::shared_ptr<TransportControl> NewTransportControl();

// The display time of the transient message with this nonce has ended.
struct transientExpireMsg {
  uint64_t nonce = 0;
};

using ListDevicesFunc = std::function<base::Result<std::vector<output::PlaybackDevice>>()>;
using WriteConfigKeyFunc = std::function<base::Status(const std::string& path, std::string_view key,
                                                      std::string_view value)>;

// A plain value: Update returns the next one.
struct Model {
  bool connected = false;
  std::string serverName;
  int64_t syncRTT = 0;
  sync::Quality syncQuality = sync::QualityGood;
  std::string codec;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t bitDepth = 0;
  std::string title;
  std::string artist;
  std::string album;
  std::string artworkPath;
  std::string state;
  std::string playbackState;
  // The player's, as last reported; a key changes them at once and the
  // player's report that follows confirms them.
  int32_t volume = 0;
  bool muted = false;
  int64_t received = 0;
  int64_t played = 0;
  int64_t dropped = 0;
  int32_t bufferDepth = 0;
  bool showDebug = false;
  int32_t taskCount = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::shared_ptr<VolumeControl> volumeCtrl;
  std::shared_ptr<TransportControl> transportCtrl;
  std::string audioDevice;
  std::string configPath;
  uiMode mode = modeNormal;
  devicePickerState picker;
  std::string transientMsg;
  uint64_t transientNonce = 0;
  ListDevicesFunc listPlaybackDevices;  // empty: output::ListPlaybackDevices
  WriteConfigKeyFunc writeConfigKey;    // empty: WriteStringKey

  term::Cmd Init() const;
  std::pair<Model, term::Cmd> Update(const term::Msg& msg) const;
  std::string View() const;

  void applyStatus(const StatusMsg& msg);
  std::pair<Model, term::Cmd> handleKey(const term::KeyMsg& key) const;
  std::pair<Model, term::Cmd> withTransient(std::string text) const;

  // The device picker's part of the model.
  std::pair<Model, term::Cmd> openDevicePicker() const;
  std::pair<Model, term::Cmd> handlePickerMode(const term::KeyMsg& key) const;
};

// Every field zero, empty or off, but state and playbackState "idle" and
// volume 100.
Model NewModel();

// The dashboard program, not started: the caller runs its loop on a task of
// its own and sends it StatusMsg values. The error is always empty.
base::Result<std::unique_ptr<term::Program>> Run(std::shared_ptr<VolumeControl> volumeCtrl,
                                                 std::shared_ptr<TransportControl> transportCtrl,
                                                 std::string configPath, std::string audioDevice);

}  // namespace tessavox::ui
