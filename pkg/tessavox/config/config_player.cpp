/*
 * Decodes the player's YAML configuration into a PlayerConfigFile, loads it from the first
 * existing file of a search list, turns it back into a key-to-text map and writes back the static
 * delay. A single table, kKeys, pairs each YAML key with a member pointer. The pointer's variant
 * alternative decides whether the value is kept as text, read as a 32-bit integer or read as a
 * flag. decodePlayerConfig matches the top-level mapping against that table and converts each
 * value with decodeKey, and AsStringMap walks the same table in reverse. LoadPlayerConfig chains
 * playerConfigSearchPaths, loadYAMLConfig and decodePlayerConfig.
 */
#include "pkg/tessavox/config/config_player.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <variant>

#include "pkg/base/format.h"
#include "pkg/tessavox/config/config_common.h"
#include "pkg/tessavox/config/config_load.h"

namespace tessavox::config {
namespace {

using TextField = std::string PlayerConfigFile::*;
using IntField = std::optional<int32_t> PlayerConfigFile::*;
using FlagField = std::optional<bool> PlayerConfigFile::*;

// One key of the file and the member it fills. The alternative held in field decides how the value
// is parsed in decodeKey and how AsStringMap formats it.
struct KeySpec {
  const char* key;
  std::variant<TextField, IntField, FlagField> field;
};

// Entries are indexed by seenAt and visited in this order by AsStringMap. The array size must
// equal the number of entries, so a new member needs both a new entry and a larger size.
const std::array<KeySpec, 18> kKeys = {{
    {"name", &PlayerConfigFile::Name},
    {"server", &PlayerConfigFile::Server},
    {"port", &PlayerConfigFile::Port},
    {"buffer_ms", &PlayerConfigFile::BufferMs},
    {"static_delay_ms", &PlayerConfigFile::StaticDelayMs},
    {"log_file", &PlayerConfigFile::LogFile},
    {"no_tui", &PlayerConfigFile::NoTUI},
    {"stream_logs", &PlayerConfigFile::StreamLogs},
    {"product_name", &PlayerConfigFile::ProductName},
    {"manufacturer", &PlayerConfigFile::Manufacturer},
    {"no_reconnect", &PlayerConfigFile::NoReconnect},
    {"daemon", &PlayerConfigFile::Daemon},
    {"preferred_codec", &PlayerConfigFile::PreferredCodec},
    {"buffer_capacity", &PlayerConfigFile::BufferCapacity},
    {"client_id", &PlayerConfigFile::ClientID},
    {"audio_device", &PlayerConfigFile::AudioDevice},
    {"max_sample_rate", &PlayerConfigFile::MaxSampleRate},
    {"max_bit_depth", &PlayerConfigFile::MaxBitDepth},
}};

// Explicit tags such as "!!int" and "!!bool" arrive in this expanded form, so a tagged value
// matches these strings.
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// YAML 1.2 core-schema integers (decimal, 0o octal, 0x hex) within 32 bits.
std::optional<int32_t> yamlInt32(std::string_view s) {
  int base = 10;
  bool negative = false;
  // A prefix counts only when digits follow it. For example, "0x22ef" becomes base 16 with digits
  // "22ef" and gives 8943. A sign is accepted only for decimal, so "-0x1" fails at the 'x'. A
  // leading zero stays decimal: "08" gives 8.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (const char c : s) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // This rejects '8' or '9' in octal. Letters only pass the earlier checks in base 16.
    if (d >= base) return std::nullopt;
    n = n * base + d;
    // The loop stops once the magnitude passes 2^31, the largest either sign needs (-2147483648).
    // This keeps the next n * base + d inside int64. "2147483648" reaches exactly 2^31 and is then
    // refused by the range check below.
    if (n > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) n = -n;
  // After the sign is applied, 2147483648 is one above the maximum and fails here, while
  // -2147483648 fits.
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(n);
}

// Accepts only the spellings listed, each in lower, capitalised or upper case. So "yes" and "OFF"
// resolve, and "maybe" or "yEs" return nullopt.
std::optional<bool> yamlBool(std::string_view s) {
  for (const std::string_view t :
       {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (const std::string_view f :
       {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Plain scalars resolve by their text; quoted ones are text unless tagged.
bool resolvesAs(const YAML::Node& n, std::string_view tag) {
  // The tag "?" marks a plain scalar. Any other tag, as on a quoted scalar, is refused for
  // integers and flags. So port: "8927" fails, while client_id: '1234' is still read as text.
  return n.Tag() == "?" || n.Tag() == tag;
}

base::Status decodeKey(const KeySpec& spec, const YAML::Node& v, PlayerConfigFile& out) {
  // An empty value, "~" or "null" leaves the member at its default. Because each key is decoded at
  // most once, the key then stays absent.
  if (v.IsNull()) return {};  // no value: the key stays absent
  if (!v.IsScalar()) {
    return base::Fail(fmt::format("line {}: key {} needs a single value", lineOf(v), spec.key));
  }
  // Text keys take the scalar as written, so product_name: 123 gives "123", and '' gives an empty
  // string, which counts as absent.
  const std::string& text = v.Scalar();
  if (const auto* f = std::get_if<TextField>(&spec.field)) {
    out.*(*f) = text;
  } else if (const auto* i = std::get_if<IntField>(&spec.field)) {
    const std::optional<int32_t> n = resolvesAs(v, kIntTag) ? yamlInt32(text) : std::nullopt;
    if (!n) {
      return base::Fail(fmt::format("line {}: cannot read {} as a 32-bit integer for key {}",
                                    lineOf(v), base::Quote(text), spec.key));
    }
    out.*(*i) = *n;
  } else {
    // The variant has three alternatives and the first two were ruled out above, so this is the
    // flag member.
    const auto* b = std::get_if<FlagField>(&spec.field);
    const std::optional<bool> flag = resolvesAs(v, kBoolTag) ? yamlBool(text) : std::nullopt;
    if (!flag) {
      return base::Fail(fmt::format("line {}: cannot read {} as true or false for key {}",
                                    lineOf(v), base::Quote(text), spec.key));
    }
    out.*(*b) = *flag;
  }
  return {};
}

}  // namespace

// Text with nothing but comments loads as null and gives the default record. Keys that match no
// entry, and keys that are not scalars, are skipped. The first failing key ends decoding, and no
// partial record is returned.
base::Result<PlayerConfigFile> decodePlayerConfig(const std::string& text) {
  PlayerConfigFile out;
  try {
    const YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return out;
    if (!root.IsMap()) {
      return base::Fail(fmt::format("line {}: the document is not a mapping", lineOf(root)));
    }
    // Zero means the key has not been seen yet. This works because lineOf never returns zero.
    std::array<int, kKeys.size()> seenAt{};
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      for (size_t k = 0; k < kKeys.size(); ++k) {
        if (it->first.Scalar() != kKeys[k].key) continue;
        if (seenAt[k] != 0) {
          return base::Fail(fmt::format("line {}: key {} already defined at line {}",
                                        lineOf(it->first), kKeys[k].key, seenAt[k]));
        }
        seenAt[k] = lineOf(it->first);
        if (const base::Status st = decodeKey(kKeys[k], it->second, out); !st) {
          return base::Fail(st.error());
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
  return out;
}

// Entries are listed in order of precedence. The per-user entry is dropped silently when its
// directory is unknown, while /etc/tessavox/player.yaml is always last.
std::vector<std::string> playerConfigSearchPaths(std::string_view explicitPath) {
  std::vector<std::string> paths;
  if (!explicitPath.empty()) paths.emplace_back(explicitPath);
  if (const char* env = std::getenv("TESSAVOX_PLAYER_CONFIG"); env != nullptr && *env != '\0') {
    paths.emplace_back(env);
  }
  if (const base::Result<std::string> user = userConfigPath("player.yaml")) {
    paths.push_back(*user);
  }
  paths.emplace_back("/etc/tessavox/player.yaml");
  return paths;
}

// loadYAMLConfig hands the callback only the first existing file. The decoded record is moved into
// file only when decoding succeeds, and a failure reaches the caller as a parse error naming the
// path.
base::Result<LoadedPlayerConfig> LoadPlayerConfig(std::string_view explicitPath) {
  PlayerConfigFile file;
  const base::Result<std::string> path =
      loadYAMLConfig(playerConfigSearchPaths(explicitPath), [&](const std::string& text) {
        base::Result<PlayerConfigFile> decoded = decodePlayerConfig(text);
        if (!decoded) return base::Status(base::Fail(decoded.error()));
        file = std::move(*decoded);
        return base::Status();
      });
  if (!path) return base::Fail(path.error());
  // Finding no file is not an error. The result then has no record and an empty path.
  if (path->empty()) return LoadedPlayerConfig{};
  return LoadedPlayerConfig{std::move(file), *path};
}

// Text keys are entered only when not empty, and integers and flags only when set. So BufferMs = 0
// gives "0", NoTUI = false is entered, and Server = "" is left out.
std::map<std::string, std::string> AsStringMap(const std::optional<PlayerConfigFile>& file) {
  std::map<std::string, std::string> out;
  if (!file) return out;
  for (const KeySpec& spec : kKeys) {
    if (const auto* f = std::get_if<TextField>(&spec.field)) {
      if (!((*file).*(*f)).empty()) out[spec.key] = (*file).*(*f);
    } else if (const auto* i = std::get_if<IntField>(&spec.field)) {
      if (const auto& v = (*file).*(*i)) out[spec.key] = std::to_string(*v);
    } else if (const auto& v = (*file).*(*std::get_if<FlagField>(&spec.field))) {
      out[spec.key] = base::FormatBool(*v);
    }
  }
  return out;
}

base::Result<std::string> DefaultPlayerConfigPath() { return userConfigPath("player.yaml"); }

base::Result<bool> PersistStaticDelay(const std::string& path, std::optional<int32_t> loaded,
                                      int32_t value) {
  // The comparison is with the value given as loaded, not with the file. With loaded empty, the
  // file is always written.
  if (loaded && *loaded == value) return false;
  if (const base::Status st = WriteIntKey(path, "static_delay_ms", value); !st) {
    return base::Fail(st.error());
  }
  return true;
}

}  // namespace tessavox::config
