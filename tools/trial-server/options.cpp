/*
 * Turns trial-server arguments into a TrialConfig and builds the matching usage text. One static
 * table describes each option: its name, its value placeholder and its help, plus a setter that
 * parses the text into one TrialConfig member. ParseOptions looks up each argument in the table
 * and calls that setter. Usage walks the same table, so the help text and the accepted options
 * come from one list.
 */
#include "tools/trial-server/options.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <optional>

#include "pkg/base/format.h"

namespace tessavox::trial {

namespace {

// The whole text must be a number: "12x" stops at 'x' and "" parses nothing, so both give nullopt.
// Like std::from_chars, it takes no leading whitespace or '+'.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// One row of the option table; an empty `value` marks the option as a flag in both ParseOptions
// and Usage.
struct Option {
  std::string_view name;
  std::string_view value;  // placeholder shown in the usage; empty for a flag, which takes none
  std::string_view help;
  // False when the text does not parse.
  std::function<bool(TrialConfig&, std::string_view)> set;
};

// The setter writes the member only when the text parses as T, converting it to the member's type
// M.
template <class T, class M>
auto Number(M TrialConfig::*member) {
  return [member](TrialConfig& c, std::string_view text) {
    const auto v = ParseNumber<T>(text);
    if (v) c.*member = *v;
    return v.has_value();
  };
}

// The setter ignores its text, which ParseOptions passes as "", and sets the member to true.
auto Flag(bool TrialConfig::*member) {
  return [member](TrialConfig& c, std::string_view) {
    c.*member = true;
    return true;
  };
}

// Any text is taken as it is, including an empty one.
auto Text(std::string TrialConfig::*member) {
  return [member](TrialConfig& c, std::string_view text) {
    c.*member = std::string(text);
    return true;
  };
}

// Given even when empty, so that an empty value is refused later rather than
// read as absent.
auto OptionalText(std::optional<std::string> TrialConfig::*member) {
  return [member](TrialConfig& c, std::string_view text) {
    c.*member = std::string(text);
    return true;
  };
}

// Built on the first call and shared after that; the order here is the order of the usage text.
const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      {"listen", "HOST:PORT", "address to listen on; port 0 picks a free one (127.0.0.1:8927)",
       Text(&TrialConfig::listen)},
      {"clock-offset-ms", "MS", "server clock minus local wall clock (0)",
       Number<int64_t>(&TrialConfig::clockOffsetMs)},
      {"clock-drift-ppm", "PPM", "server clock drift against the wall clock (0)",
       Number<double>(&TrialConfig::clockDriftPpm)},
      {"lead-ms", "MS", "how long before its play time a chunk is sent (500)",
       Number<int>(&TrialConfig::leadMs)},
      {"chunk-ms", "MS", "audio per chunk (20)", Number<int>(&TrialConfig::chunkMs)},
      {"tone-hz", "HZ", "sine tone frequency (1000)", Number<double>(&TrialConfig::toneHz)},
      {"amplitude", "A", "tone amplitude, 0 to 1 of full scale (0.5)",
       Number<double>(&TrialConfig::amplitude)},
      {"click", "", "a full-scale click on the first sample of every whole server second",
       Flag(&TrialConfig::click)},
      {"wav", "PATH", "stream a 16 or 24-bit PCM WAV file instead of the tone",
       Text(&TrialConfig::wavPath)},
      {"codec", "pcm|flac", "stream codec (pcm)", Text(&TrialConfig::codec)},
      {"bit-depth", "16|24", "bits per sample (16)", Number<int>(&TrialConfig::bitDepth)},
      {"sample-rate", "HZ", "tone sample rate (48000)", Number<int>(&TrialConfig::sampleRate)},
      {"channels", "N", "tone channel count (2)", Number<int>(&TrialConfig::channels)},
      {"duration-s", "S", "stream length, then stream/end; 0 is endless (0)",
       Number<double>(&TrialConfig::durationS)},
      {"title", "TEXT", "now-playing title", Text(&TrialConfig::title)},
      {"artist", "TEXT", "now-playing artist", Text(&TrialConfig::artist)},
      {"album", "TEXT", "now-playing album", Text(&TrialConfig::album)},
      {"drop-after-s", "S", "close each connection abruptly this long after its stream began (0)",
       Number<double>(&TrialConfig::dropAfterS)},
      {"restart-after-s", "S", "after a drop, stop listening this long (0)",
       Number<double>(&TrialConfig::restartAfterS)},
      {"max-connections", "N", "refuse players beyond this many; 0 is no limit (0)",
       Number<int>(&TrialConfig::maxConnections)},
      {"mdns", "NAME",
       "announce the server by mDNS under this instance name, on the port it listens on, "
       "until it stops; listen where players can reach it (--listen 0.0.0.0:8927)",
       OptionalText(&TrialConfig::mdnsName)},
  };
  return options;
}

}  // namespace

// Takes "--name=value" or "--name value"; for example "--lead-ms=300" and "--lead-ms 300" both
// give leadMs 300. In the second form the next argument is the value even if it starts with "--",
// so "--title --click" sets the title. A repeated option keeps its last value. "--help" does not
// stop the parse, so a later bad argument still fails it.
base::Result<ParsedOptions> ParseOptions(std::span<const std::string_view> args) {
  ParsedOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return base::Fail(fmt::format("unexpected argument: {}", arg));
    arg.remove_prefix(2);
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const Option* option = nullptr;
    for (const auto& o : Options()) {
      if (o.name == arg) option = &o;
    }
    if (option == nullptr) return base::Fail(fmt::format("unknown option: --{}", arg));
    // A flag given as "--click=", even with nothing after '=', has a value and is refused.
    if (option->value.empty()) {
      if (value) return base::Fail(fmt::format("--{} takes no value", arg));
      value = "";
    } else if (!value) {
      if (i + 1 == args.size()) return base::Fail(fmt::format("missing value for --{}", arg));
      value = args[++i];
    }
    // A value that does not parse is reported quoted, so an empty or blank value still shows.
    if (!option->set(out.config, *value)) {
      return base::Fail(fmt::format("invalid value for --{}: {}", arg, base::Quote(*value)));
    }
  }
  return out;
}

// Each option takes two lines, "--name PLACEHOLDER" and then its help indented below it. "--help"
// is added at the end because it is handled in ParseOptions rather than in the table.
std::string Usage() {
  std::string out = "Usage: tessavox-trial-server [options]\n\nOptions:\n";
  for (const auto& o : Options()) {
    const std::string placeholder = o.value.empty() ? "" : fmt::format(" {}", o.value);
    out += fmt::format("  --{}{}\n      {}\n", o.name, placeholder, o.help);
  }
  out += "  --help\n      show this text\n";
  return out;
}

}  // namespace tessavox::trial
