/*
 * Declares the player's options on one flag set and serves the device-listing mode. The
 * PlayerOptions constructor registers every option on its own `set` and binds each member to the
 * value that set holds, so both the parse and the later environment and file overlay write through
 * to the members. OverlaySkipSet builds what the overlay must leave alone from NeverOverlaid()
 * plus the options the parse visited. runDeviceListing prints what a DeviceLister returns, and
 * listOutputDevices turns the output layer's devices into that shape.
 */
#include "app/options.h"

#include "pkg/audio/output/query.h"
#include "pkg/base/format.h"

namespace tessavox::app {

// Members are initialised in declaration order, and `set` is declared first, so it exists before
// any option is registered on it. Each registration is dereferenced at once, and the member binds
// to the value inside `set`. That is why copying is deleted: a copy's references would still point
// into the source's set. The usage listing sorts flags by name, so the order here changes nothing
// the user sees.
PlayerOptions::PlayerOptions()
    : server(*set.Text("server", "", "Manual server address (skip mDNS)")),
      port(*set.Int("port", 8927, "Port for mDNS advertisement")),
      name(*set.Text("name", "", "Player friendly name (default: hostname-tessavox-player)")),
      bufferMs(*set.Int("buffer-ms", 150, "Jitter buffer size in milliseconds")),
      staticDelayMs(
          *set.Int("static-delay-ms", 0,
                   "Static playback delay in milliseconds for hardware latency compensation")),
      logFile(*set.Text("log-file", "tessavox-player.log", "Log file path")),
      noTui(*set.Bool("no-tui", "Disable TUI, use streaming logs instead")),
      streamLogs(*set.Bool("stream-logs", "Alias for -no-tui")),
      productName(*set.Text(
          "product-name", "",
          "Override the product name sent in device_info (default: compiled-in identity)")),
      manufacturer(*set.Text(
          "manufacturer", "",
          "Override the manufacturer sent in device_info (default: compiled-in identity)")),
      noReconnect(*set.Bool("no-reconnect", "Disable automatic reconnect on connection loss")),
      daemon(*set.Bool(
          "daemon", "Daemon mode: log to stdout only (journalctl-friendly), no TUI, no log file")),
      preferredCodec(
          *set.Text("preferred-codec", "", "Preferred codec: pcm (default), opus, or flac")),
      bufferCapacity(*set.Int("buffer-capacity", 1048576,
                              "Buffer capacity in bytes advertised to server (default: 1MB)")),
      clientID(*set.Text("client-id", "",
                         "Override the persisted client_id. When set, the value is written to "
                         "the config file and reused on subsequent launches.")),
      config(*set.Text("config", "",
                       "Path to player.yaml config file. Default search: "
                       "$TESSAVOX_PLAYER_CONFIG, ~/.config/tessavox/player.yaml, "
                       "/etc/tessavox/player.yaml.")),
      audioDevice(
          *set.Text("audio-device", "",
                    "Playback device name (see --list-audio-devices). Empty = miniaudio default.")),
      listAudioDevices(
          *set.Bool("list-audio-devices", "List available playback devices and exit.")),
      maxSampleRate(*set.Int(
          "max-sample-rate", 0,
          "Cap the highest sample rate advertised to the server. 0 = auto-probe the audio "
          "device. Set explicitly when the auto-probe is wrong (e.g. Pi3 onboard headphones "
          "report 192k but can't actually drain it).")),
      maxBitDepth(*set.Int("max-bit-depth", 0,
                           "Cap the highest bit depth advertised to the server. 0 = "
                           "auto-probe. Setting either --max-sample-rate or --max-bit-depth "
                           "disables auto-probe entirely.")),
      outputBackend(*set.Text(
          "output-backend", "miniaudio",
          "Audio output backend: \"miniaudio\" (the default) plays on a live ALSA device "
          "through the audio library, \"aplay\" pipes PCM into an aplay child process "
          "instead; use \"aplay\" when miniaudio opens the device without any error but no "
          "sound comes out, as seen on some ALSA drivers whose live memory-mapped write path "
          "fails although the hardware and the audio data are fine.")) {}

const std::set<std::string>& NeverOverlaid() {
  // Built once, on the first call. These three names can be set only from the command line, so a
  // config file or environment value for them is ignored.
  static const std::set<std::string> names = {"client-id", "config", "list-audio-devices"};
  return names;
}

std::set<std::string> OverlaySkipSet(const base::FlagSet& set) {
  // Starts from a copy of the fixed names. Visit walks only the flags the parse actually set,
  // whatever their value, so -daemon=false still lands here. A name found in both places collapses
  // to one entry.
  std::set<std::string> skip = NeverOverlaid();
  set.Visit([&](const base::Flag& f) { skip.insert(f.Name()); });
  return skip;
}

base::Status printPlaybackDevices(std::ostream& out, const DeviceLister& list) {
  const base::Result<std::vector<ListedDevice>> devices = list();
  // A failed listing is passed on as its own error before anything is written, so a caller never
  // sees a partial listing.
  if (!devices) return base::Fail(devices.error());
  // An empty list is a success that prints a single line, with no hints after it.
  if (devices->empty()) {
    out << "No playback devices found.\n";
    return {};
  }
  out << "Playback devices:\n";
  for (const ListedDevice& d : *devices) {
    // Quote wraps the name in double quotes and escapes quotes and control characters. An empty
    // name therefore still shows as "", and a tab shows as \t.
    out << "  " << (d.isDefault ? "[*]" : "[ ]") << ' ' << base::Quote(d.name) << '\n';
  }
  out << "\n"
         "[*] = current default. Use --audio-device \"<name>\" or set audio_device: in "
         "player.yaml.\n"
         "On Linux, miniaudio names look like \"<short>, <description>\"; either the full name "
         "or just the short part before the comma will match.\n";
  out.flush();
  return {};
}

int runDeviceListing(std::ostream& out, std::ostream& err, const DeviceLister& list) {
  // Only the error's message reaches `err`, after a fixed prefix. Status 1 tells a failed listing
  // apart from the parser's status 2 for bad options.
  if (const base::Status st = printPlaybackDevices(out, list); !st) {
    err << "failed to list audio devices: " << st.error().Message() << '\n' << std::flush;
    return 1;
  }
  return 0;
}

base::Result<std::vector<ListedDevice>> listOutputDevices() {
  auto devices = output::ListPlaybackDevices();
  if (!devices) return base::Fail(devices.error());
  std::vector<ListedDevice> listed;
  listed.reserve(devices->size());
  // Each output device becomes a ListedDevice holding its name and its default mark. An error from
  // the output layer is returned as is.
  for (const output::PlaybackDevice& d : *devices) listed.push_back({d.Name, d.IsDefault});
  return listed;
}

}  // namespace tessavox::app
