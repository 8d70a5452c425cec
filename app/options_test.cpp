/*
 * Tests the option table, its parsing, the overlay skip set and the device listing. The parse
 * helper runs arguments through base::ParseCommandLine with a real PlayerOptions and captures what
 * it writes to the error stream. Each test can then check both the parsed members and the exact
 * text a user would see. kUsage pins the whole help output, so any change to an option's name,
 * default or help string must be mirrored there.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/tessavox/config/config_common.h"
#include "pkg/tessavox/config/config_player.h"
#include "pkg/tessavox/config/testing/config_files.h"

namespace tessavox::app {
namespace {

// Runs the command line through the options as main does.
struct ParseRun {
  // Empty when parsing succeeded and the run goes on; otherwise it holds the status the program
  // would end with.
  std::optional<int> status;
  std::string err;
};
ParseRun parse(PlayerOptions& opts, std::vector<std::string> args) {
  // The program name goes first, as in a real argv, and the usage header names it.
  args.insert(args.begin(), "./tessavox-player");
  std::vector<char*> argv;
  // The pointers point into `args`, which outlives the parse call, so they stay valid. data() on a
  // non-const string gives the writable char* that argv needs.
  for (std::string& a : args) argv.push_back(a.data());
  std::ostringstream err;
  const std::optional<int> status = base::ParseCommandLine(opts.set, argv, err);
  return {status, err.str()};
}

// Flags appear sorted by name, not in registration order. A default is shown only when it is
// non-empty or non-zero, so -server and -static-delay-ms carry none, and boolean flags show no
// type.
const char* const kUsage = R"(Usage of ./tessavox-player:
  -audio-device string
    	Playback device name (see --list-audio-devices). Empty = miniaudio default.
  -buffer-capacity int
    	Buffer capacity in bytes advertised to server (default: 1MB) (default 1048576)
  -buffer-ms int
    	Jitter buffer size in milliseconds (default 150)
  -client-id string
    	Override the persisted client_id. When set, the value is written to the config file and reused on subsequent launches.
  -config string
    	Path to player.yaml config file. Default search: $TESSAVOX_PLAYER_CONFIG, ~/.config/tessavox/player.yaml, /etc/tessavox/player.yaml.
  -daemon
    	Daemon mode: log to stdout only (journalctl-friendly), no TUI, no log file
  -list-audio-devices
    	List available playback devices and exit.
  -log-file string
    	Log file path (default "tessavox-player.log")
  -manufacturer string
    	Override the manufacturer sent in device_info (default: compiled-in identity)
  -max-bit-depth int
    	Cap the highest bit depth advertised to the server. 0 = auto-probe. Setting either --max-sample-rate or --max-bit-depth disables auto-probe entirely.
  -max-sample-rate int
    	Cap the highest sample rate advertised to the server. 0 = auto-probe the audio device. Set explicitly when the auto-probe is wrong (e.g. Pi3 onboard headphones report 192k but can't actually drain it).
  -name string
    	Player friendly name (default: hostname-tessavox-player)
  -no-reconnect
    	Disable automatic reconnect on connection loss
  -no-tui
    	Disable TUI, use streaming logs instead
  -output-backend string
    	Audio output backend: "miniaudio" (the default) plays on a live ALSA device through the audio library, "aplay" pipes PCM into an aplay child process instead; use "aplay" when miniaudio opens the device without any error but no sound comes out, as seen on some ALSA drivers whose live memory-mapped write path fails although the hardware and the audio data are fine. (default "miniaudio")
  -port int
    	Port for mDNS advertisement (default 8927)
  -preferred-codec string
    	Preferred codec: pcm (default), opus, or flac
  -product-name string
    	Override the product name sent in device_info (default: compiled-in identity)
  -server string
    	Manual server address (skip mDNS)
  -static-delay-ms int
    	Static playback delay in milliseconds for hardware latency compensation
  -stream-logs
    	Alias for -no-tui
)";

TEST(PlayerOptionsTest, DefaultsAndUsageListing) {
  PlayerOptions o;
  EXPECT_EQ(o.server, "");
  EXPECT_EQ(o.port, 8927);
  EXPECT_EQ(o.bufferMs, 150);
  EXPECT_EQ(o.staticDelayMs, 0);
  EXPECT_EQ(o.logFile, "tessavox-player.log");
  EXPECT_EQ(o.bufferCapacity, 1048576);
  EXPECT_EQ(o.outputBackend, "miniaudio");
  EXPECT_FALSE(o.daemon);
  int count = 0;
  // VisitAll counts every registered flag, set or not, unlike the Visit used by OverlaySkipSet.
  // The count of 21 matches the option members of PlayerOptions.
  o.set.VisitAll([&](const base::Flag&) { ++count; });
  EXPECT_EQ(count, 21);

  const ParseRun help = parse(o, {"--help"});
  // Help is not an error, so the status is 0, but the usage still goes to the error stream.
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, kUsage);
}

TEST(PlayerOptionsTest, BadOptionsEndWithStatus2AndTheListing) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // Each bad argument ends parsing with status 2, one line naming the problem, and then the full
  // usage. 4294967296 is one past the largest 32-bit unsigned value, so it is out of range for the
  // int32_t port. --volume is reported with a single dash.
  const Case cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=4294967296"}, "invalid value \"4294967296\" for flag -port: value out of range"},
      {{"-daemon=yes"}, "invalid boolean value \"yes\" for -daemon: parse error"},
      {{"-name", "x", "-server"}, "flag needs an argument: -server"},
      {{"--volume", "3"}, "flag provided but not defined: -volume"},
      {{"---server=x"}, "bad flag syntax: ---server=x"},
  };
  for (const Case& c : cases) {
    PlayerOptions o;
    const ParseRun r = parse(o, c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.err, std::string(c.line) + "\n" + kUsage);
  }
}

TEST(PlayerOptionsTest, CommandLineCases) {
  {
    // Parsing stops at the first argument without a dash.
    PlayerOptions o;
    EXPECT_EQ(parse(o, {"play", "-server", "h:1"}).status, std::nullopt);
    EXPECT_EQ(o.server, "");
  }
  {
    // A flag takes no separate value: "false" ends parsing and -port is unread.
    PlayerOptions o;
    EXPECT_EQ(parse(o, {"-no-tui", "false", "-port", "1"}).status, std::nullopt);
    EXPECT_TRUE(o.noTui);
    EXPECT_EQ(o.port, 8927);
  }
  {
    PlayerOptions o;
    // 0x20 is read as hexadecimal, giving 32. --daemon=0 sets daemon to false yet still counts as
    // given.
    EXPECT_EQ(parse(o, {"--server=h:1", "-buffer-ms", "0x20", "--daemon=0", "-stream-logs"}).status,
              std::nullopt);
    EXPECT_EQ(o.server, "h:1");
    EXPECT_EQ(o.bufferMs, 32);
    EXPECT_FALSE(o.daemon);
    EXPECT_TRUE(o.streamLogs);
    // The skip set holds the three never-overlaid names plus exactly the four flags this command
    // line named.
    EXPECT_EQ(OverlaySkipSet(o.set),
              (std::set<std::string>{"buffer-ms", "client-id", "config", "daemon",
                                     "list-audio-devices", "server", "stream-logs"}));
  }
}

// The overlay with the real table: what the command line gave and the three
// never-overlaid options stay; output-backend comes from the environment
// only.
TEST(PlayerOptionsTest, OverlayWithTheRealTable) {
  // The environment wins over the file: output_backend becomes aplay rather than the file's value,
  // and an empty NAME still beats the file's Den. PORT and BUFFER_MS are given no value here,
  // which leaves them to the file.
  testing::ScopedEnv env;
  env.Set("TESSAVOX_PLAYER_DAEMON", "true")
      .Set("TESSAVOX_PLAYER_LIST_AUDIO_DEVICES", "true")
      .Set("TESSAVOX_PLAYER_CLIENT_ID", "env-id")
      .Set("TESSAVOX_PLAYER_OUTPUT_BACKEND", "aplay")
      .Set("TESSAVOX_PLAYER_NAME", "")
      .Set("TESSAVOX_PLAYER_PORT", std::nullopt)
      .Set("TESSAVOX_PLAYER_BUFFER_MS", std::nullopt);
  const base::Result<config::PlayerConfigFile> file = config::decodePlayerConfig(
      "name: Den\nport: 9000\nclient_id: file-id\noutput_backend: other\nbuffer_ms: 0\n"
      "static_delay_ms: 12\n");
  ASSERT_TRUE(file.has_value());

  PlayerOptions o;
  ASSERT_EQ(parse(o, {"-daemon=false", "-static-delay-ms", "5"}).status, std::nullopt);
  // This parse puts daemon and static-delay-ms in the skip set. So the environment's daemon=true
  // and the file's static_delay_ms of 12 are both ignored, and client_id from either source is
  // dropped as never overlaid.
  const base::Status st = config::ApplyEnvAndFile(o.set, OverlaySkipSet(o.set), "TESSAVOX_PLAYER_",
                                                  config::AsStringMap(*file));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(o.daemon) << "given on the command line";
  EXPECT_EQ(o.staticDelayMs, 5) << "given on the command line";
  EXPECT_FALSE(o.listAudioDevices);
  EXPECT_EQ(o.clientID, "");
  EXPECT_EQ(o.outputBackend, "aplay");
  EXPECT_EQ(o.name, "") << "present but empty in the environment";
  EXPECT_EQ(o.port, 9000);
  // A file value of zero is still applied: buffer_ms replaces the default of 150 rather than
  // counting as unset.
  EXPECT_EQ(o.bufferMs, 0);
}

TEST(PrintPlaybackDevicesTest, Listings) {
  const std::string hints =
      "\n[*] = current default. Use --audio-device \"<name>\" or set audio_device: in "
      "player.yaml.\n"
      "On Linux, miniaudio names look like \"<short>, <description>\"; either the full name or "
      "just the short part before the comma will match.\n";
  struct Case {
    std::vector<ListedDevice> devices;
    std::string want;
  };
  // The third case checks escaping: an empty name prints as two quotes, and embedded quotes and a
  // tab come out backslash-escaped. The hints follow any non-empty list.
  const Case cases[] = {
      {{}, "No playback devices found.\n"},
      {{{"Built-in Audio, Analog Stereo", false}, {"USB DAC, USB Audio", true}},
       "Playback devices:\n"
       "  [ ] \"Built-in Audio, Analog Stereo\"\n"
       "  [*] \"USB DAC, USB Audio\"\n" +
           hints},
      {{{"", true}, {"say \"hi\"\ttab", false}},
       "Playback devices:\n"
       "  [*] \"\"\n"
       "  [ ] \"say \\\"hi\\\"\\ttab\"\n" +
           hints},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(runDeviceListing(out, err, [&] { return c.devices; }), 0);
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(PrintPlaybackDevicesTest, AFailedListingWritesNothing) {
  const base::Error cause("no sound system");
  std::ostringstream out;
  const base::Status st = printPlaybackDevices(
      out, [&]() -> base::Result<std::vector<ListedDevice>> { return base::Fail(cause); });
  ASSERT_FALSE(st.has_value());
  // The returned error must compare equal to the lister's own error, so printPlaybackDevices may
  // not wrap it.
  EXPECT_TRUE(st.error() == cause) << "returned unchanged";
  EXPECT_EQ(out.str(), "");

  std::ostringstream err;
  EXPECT_EQ(
      runDeviceListing(
          out, err, [&]() -> base::Result<std::vector<ListedDevice>> { return base::Fail(cause); }),
      1);
  EXPECT_EQ(out.str(), "");
  // runDeviceListing adds only its prefix and a newline to the error's message.
  EXPECT_EQ(err.str(), "failed to list audio devices: no sound system\n");
}

}  // namespace
}  // namespace tessavox::app
