/*
 * Builds the dashboard model and steps it. Update takes one message and returns the next model
 * with a command, leaving the model it is called on as it was. Status messages merge into a copy.
 * Keys go to handleKey, or to the picker's handler while picker mode is on. Key presses reach the
 * player through bounded queues in the shared control holders, sent without waiting. Transient
 * texts carry a nonce, so only their own timer clears them.
 */
#include "internal/ui/model.h"

#include <algorithm>
#include <chrono>

#include "internal/ui/tui.h"

namespace tessavox::ui {
namespace {

// How long a transient text shows before its expiry message comes back.
constexpr auto kTransientTime = std::chrono::seconds(3);

// Never waits: a full queue or an absent holder drops the message.
template <class T>
void offer(task::Chan<T>* ch, T msg) {
  // The caller changes the model either way, so a dropped message is not reported back to it.
  if (ch != nullptr) ch->TrySend(msg);
}

}  // namespace

std::shared_ptr<VolumeControl> NewVolumeControl() { return std::make_shared<VolumeControl>(); }
std::shared_ptr<TransportControl> NewTransportControl() {
  return std::make_shared<TransportControl>();
}

Model NewModel() {
  Model m;
  m.state = "idle";
  m.playbackState = "idle";
  m.volume = 100;
  return m;
}

base::Result<std::unique_ptr<term::Program>> Run(std::shared_ptr<VolumeControl> volumeCtrl,
                                                 std::shared_ptr<TransportControl> transportCtrl,
                                                 std::string configPath, std::string audioDevice) {
  Model m = NewModel();
  m.volumeCtrl = std::move(volumeCtrl);
  m.transportCtrl = std::move(transportCtrl);
  m.configPath = std::move(configPath);
  m.audioDevice = std::move(audioDevice);
  return std::make_unique<term::Program>(
      std::make_unique<term::ValueApplication<Model>>(std::move(m)));
}

// Returns an empty command, so nothing is scheduled at start.
term::Cmd Model::Init() const { return {}; }

std::string Model::View() const { return ui::View(*this); }

std::pair<Model, term::Cmd> Model::Update(const term::Msg& msg) const {
  // Each message type is tried in turn with std::any_cast on a pointer, which yields null on a
  // mismatch. A type matching none of them returns the model unchanged with no command.
  if (const auto* status = std::any_cast<StatusMsg>(&msg)) {
    Model next = *this;
    next.applyStatus(*status);
    return {std::move(next), {}};
  }
  if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) return handleKey(*key);
  if (const auto* size = std::any_cast<term::WindowSizeMsg>(&msg)) {
    Model next = *this;
    next.width = size->Width;
    next.height = size->Height;
    return {std::move(next), {}};
  }
  if (const auto* expire = std::any_cast<transientExpireMsg>(&msg)) {
    Model next = *this;
    // An expiry carrying an older nonce belongs to a text that has since been replaced, so it is
    // ignored. E.g. with texts at nonces 1 and 2, the expiry of 1 leaves the second text showing.
    if (expire->nonce == transientNonce) next.transientMsg.clear();
    return {std::move(next), {}};
  }
  return {*this, {}};
}

void Model::applyStatus(const StatusMsg& msg) {
  // Optionals apply only when present, so a volume of 0 still counts. Strings apply only when not
  // empty.
  if (msg.Connected.has_value()) connected = *msg.Connected;
  if (!msg.ServerName.empty()) serverName = msg.ServerName;
  if (!msg.PlaybackState.empty()) playbackState = msg.PlaybackState;
  // An RTT of 0 means no sync reading, so the quality it carries is ignored as well.
  if (msg.SyncRTT != 0) {
    syncRTT = msg.SyncRTT;
    syncQuality = msg.SyncQuality;
  }
  // The format rides with the codec: a new codec sets all four fields, zeros included, and a
  // format sent without a codec is dropped.
  if (!msg.Codec.empty()) {
    codec = msg.Codec;
    sampleRate = msg.SampleRate;
    channels = msg.Channels;
    bitDepth = msg.BitDepth;
  }
  // Artist and album ride with the title, so a new title sent without an artist clears the old
  // artist.
  if (!msg.Title.empty()) {
    title = msg.Title;
    artist = msg.Artist;
    album = msg.Album;
  }
  if (!msg.ArtworkPath.empty()) artworkPath = msg.ArtworkPath;
  // value_or keeps the current value when the message leaves a field out.
  volume = msg.Volume.value_or(volume);
  muted = msg.Muted.value_or(muted);
  received = msg.Received.value_or(received);
  played = msg.Played.value_or(played);
  dropped = msg.Dropped.value_or(dropped);
  bufferDepth = msg.BufferDepth.value_or(bufferDepth);
  taskCount = msg.TaskCount.value_or(taskCount);
}

std::pair<Model, term::Cmd> Model::handleKey(const term::KeyMsg& key) const {
  // Picker mode takes every key, so normal keys neither queue messages nor change the volume while
  // it is open.
  if (mode == modeDevicePicker) return handlePickerMode(key);
  Model next = *this;
  // A missing holder becomes a null queue, which offer skips. The model still changes, so mute and
  // volume keep working on screen without a player.
  auto* changes = volumeCtrl ? &volumeCtrl->Changes : nullptr;
  auto* commands = transportCtrl ? &transportCtrl->Commands : nullptr;
  const std::string& k = key.Key;
  if (k == " ") {
    offer(commands, TransportMsg{"toggle"});
  } else if (k == "n") {
    offer(commands, TransportMsg{"next"});
  } else if (k == "p") {
    offer(commands, TransportMsg{"previous"});
  } else if (k == "r") {
    offer(commands, TransportMsg{"reconnect"});
  } else if (k == "m") {
    next.muted = !muted;
    offer(changes, VolumeChangeMsg{next.volume, next.muted});
  } else if (k == "up") {
    // Steps of 5, clamped to 0–100, and nothing is sent at a limit. E.g. 97 up gives 100, while
    // 100 up sends nothing.
    if (volume < 100) {
      next.volume = std::min(volume + 5, 100);
      // The change carries the current mute flag, so raising the volume while muted stays muted.
      offer(changes, VolumeChangeMsg{next.volume, next.muted});
    }
  } else if (k == "down") {
    if (volume > 0) {
      next.volume = std::max(volume - 5, 0);
      offer(changes, VolumeChangeMsg{next.volume, next.muted});
    }
  } else if (k == "d") {
    next.showDebug = !showDebug;
  } else if (k == "o") {
    return openDevicePicker();
  } else if (k == "q" || k == "ctrl+c") {
    // The quit request goes into the one-slot queue first; if one is already waiting, this one is
    // dropped, but the quit command is returned either way.
    offer(volumeCtrl ? &volumeCtrl->Quit : nullptr, QuitMsg{});
    return {std::move(next), term::Cmd::Quit()};
  }
  return {std::move(next), {}};
}

std::pair<Model, term::Cmd> Model::withTransient(std::string text) const {
  Model next = *this;
  // From UINT64_MAX it wraps to 0. The timer captures the wrapped value, so its expiry still
  // matches.
  ++next.transientNonce;  // unsigned: wraps
  next.transientMsg = std::move(text);
  const uint64_t nonce = next.transientNonce;
  return {std::move(next), term::Cmd::Timer(kTransientTime, [nonce] {
            return term::Msg(transientExpireMsg{nonce});
          })};
}

}  // namespace tessavox::ui
