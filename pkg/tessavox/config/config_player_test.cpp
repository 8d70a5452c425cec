/*
 * Tests the player configuration from text to file. decodePlayerConfig is checked on a document
 * using every key, on absent and empty values, and on each kind of error message. The search list
 * and LoadPlayerConfig run in a fixture whose $HOME and $XDG_CONFIG_HOME point into a private
 * temporary directory. AsStringMap and PersistStaticDelay are checked last, the latter on a real
 * file.
 */
#include "pkg/tessavox/config/config_player.h"

#include <gtest/gtest.h>

#include "pkg/tessavox/config/testing/config_files.h"

namespace tessavox::config {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(DecodePlayerConfigTest, KeysAndTypes) {
  // The document mixes every accepted form: hex, octal, signed decimal, yes, FALSE, an explicit
  // !!bool tag, quoted and unquoted text. It also holds unknown keys, one of them with a nested
  // value, which must be ignored.
  const base::Result<PlayerConfigFile> got = decodePlayerConfig(R"(# every key
name: Den
server: 10.0.0.5:8927
port: 0x22ef
buffer_ms: 0
static_delay_ms: -40
log_file: /var/log/p.log
no_tui: false
stream_logs: yes
product_name: 123
manufacturer: "Acme"
no_reconnect: !!bool true
daemon: FALSE
preferred_codec: flac
buffer_capacity: 0o4000000
client_id: '1234'
audio_device: hw:0,0
max_sample_rate: +48000
max_bit_depth: 24
output_backend: aplay
unknown: [1, 2, {x: y}]
)");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  PlayerConfigFile want;
  want.Name = "Den";
  want.Server = "10.0.0.5:8927";
  // 0x22ef is 2·4096 + 2·256 + 14·16 + 15, which is 8943.
  want.Port = 8943;
  want.BufferMs = 0;
  want.StaticDelayMs = -40;
  want.LogFile = "/var/log/p.log";
  want.NoTUI = false;
  want.StreamLogs = true;
  // An unquoted number under a text key stays text.
  want.ProductName = "123";
  want.Manufacturer = "Acme";
  want.NoReconnect = true;
  want.Daemon = false;
  want.PreferredCodec = "flac";
  // 0o4000000 is 4·8^6, which is 1048576.
  want.BufferCapacity = 1048576;
  want.ClientID = "1234";
  want.AudioDevice = "hw:0,0";
  want.MaxSampleRate = 48000;
  want.MaxBitDepth = 24;
  EXPECT_EQ(*got, want);
}

TEST(DecodePlayerConfigTest, AbsentAndEmpty) {
  struct Case {
    const char* doc;
    PlayerConfigFile want;
  };
  PlayerConfigFile port8;
  port8.Port = 8;
  // "port:" with no value, "~" and "null" all leave keys absent. An empty quoted name counts as
  // absent too. "08" is decimal 8, not an octal error.
  const Case cases[] = {
      {"", {}},
      {"# comments only\n", {}},
      {"port:\nname: ~\nno_tui: null\n", {}},
      {"name: ''\nport: 08\n", port8},
  };
  for (const Case& c : cases) {
    const base::Result<PlayerConfigFile> got = decodePlayerConfig(c.doc);
    ASSERT_TRUE(got.has_value()) << c.doc << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.doc;
  }
}

TEST(DecodePlayerConfigTest, ValuesThatDoNotFitAreErrors) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"port: abc\n", "line 1: cannot read \"abc\" as a 32-bit integer for key port"},
      {"a: 1\nport: 2147483648\n",
       "line 2: cannot read \"2147483648\" as a 32-bit integer for key port"},
      {"port: -2147483649\n",
       "line 1: cannot read \"-2147483649\" as a 32-bit integer for key port"},
      {"port: \"8927\"\n", "line 1: cannot read \"8927\" as a 32-bit integer for key port"},
      {"port: 1.5\n", "line 1: cannot read \"1.5\" as a 32-bit integer for key port"},
      {"daemon: maybe\n", "line 1: cannot read \"maybe\" as true or false for key daemon"},
      {"daemon: 'true'\n", "line 1: cannot read \"true\" as true or false for key daemon"},
      {"name: [a]\n", "line 1: key name needs a single value"},
      {"server:\n  host: x\n", "line 2: key server needs a single value"},
      {"- name: x\n", "line 1: the document is not a mapping"},
      {"just text\n", "line 1: the document is not a mapping"},
      {"name: a\nname: b\n", "line 2: key name already defined at line 1"},
  };
  for (const Case& c : cases) {
    const base::Result<PlayerConfigFile> got = decodePlayerConfig(c.doc);
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Syntax errors come from yaml-cpp, so only the library's name is checked, not its wording.
  const base::Result<PlayerConfigFile> broken = decodePlayerConfig("name: [unclosed\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Message().find("yaml-cpp"), std::string::npos);
}

// Every test of the search list starts from a private per-user directory and
// no $TESSAVOX_PLAYER_CONFIG.
class SearchTest : public ::testing::Test {
 protected:
  // std::nullopt unsets $TESSAVOX_PLAYER_CONFIG so the machine's own setting cannot leak in. With
  // both variables set, $XDG_CONFIG_HOME decides the per-user path.
  SearchTest() {
    env_.Set("HOME", tmp_ / "home")
        .Set("XDG_CONFIG_HOME", tmp_ / "xdg")
        .Set("TESSAVOX_PLAYER_CONFIG", std::nullopt);
  }
  TempDir tmp_;
  ScopedEnv env_;
  // Members are initialised in declaration order, so tmp_ must stay declared before user_ and
  // env_.
  const std::string user_ = tmp_ / "xdg/tessavox/player.yaml";
};

TEST_F(SearchTest, SearchPaths) {
  EXPECT_EQ(playerConfigSearchPaths(""),
            (std::vector<std::string>{user_, "/etc/tessavox/player.yaml"}));
  // An empty $TESSAVOX_PLAYER_CONFIG is skipped just like an unset one.
  env_.Set("TESSAVOX_PLAYER_CONFIG", "");
  EXPECT_EQ(playerConfigSearchPaths("/a.yaml"),
            (std::vector<std::string>{"/a.yaml", user_, "/etc/tessavox/player.yaml"}));
  env_.Set("TESSAVOX_PLAYER_CONFIG", "/env.yaml");
  EXPECT_EQ(playerConfigSearchPaths("/a.yaml"),
            (std::vector<std::string>{"/a.yaml", "/env.yaml", user_, "/etc/tessavox/player.yaml"}));
  // Without either directory variable, the per-user entry disappears from the list rather than
  // causing an error. DefaultPlayerConfigPath reports that error instead.
  env_.Set("XDG_CONFIG_HOME", std::nullopt).Set("HOME", std::nullopt);
  EXPECT_EQ(playerConfigSearchPaths(""),
            (std::vector<std::string>{"/env.yaml", "/etc/tessavox/player.yaml"}));
  EXPECT_EQ(DefaultPlayerConfigPath().error().Message(),
            "user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST_F(SearchTest, LoadsTheFirstFileThatExists) {
  WriteFile(tmp_ / "explicit.yaml", "name: explicit\n");
  WriteFile(tmp_ / "env.yaml", "name: env\n");
  WriteFile(user_, "name: user\n");

  struct Case {
    const char* what;
    std::string explicitPath;
    std::optional<std::string> env;
    std::string wantPath;
    std::string wantName;
  };
  // Each case drops one level of precedence. A missing explicit file falls through to the
  // environment's file, and a missing environment file falls through to the per-user one.
  const Case cases[] = {
      {"explicit first", tmp_ / "explicit.yaml", tmp_ / "env.yaml", tmp_ / "explicit.yaml",
       "explicit"},
      {"a missing explicit file is skipped", tmp_ / "nope.yaml", tmp_ / "env.yaml",
       tmp_ / "env.yaml", "env"},
      {"then the environment's", "", tmp_ / "env.yaml", tmp_ / "env.yaml", "env"},
      {"then the per-user file", "", tmp_ / "nope.yaml", user_, "user"},
  };
  for (const Case& c : cases) {
    env_.Set("TESSAVOX_PLAYER_CONFIG", c.env);
    const base::Result<LoadedPlayerConfig> got = LoadPlayerConfig(c.explicitPath);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(got->path, c.wantPath) << c.what;
    ASSERT_TRUE(got->file.has_value()) << c.what;
    EXPECT_EQ(got->file->Name, c.wantName) << c.what;
  }
}

// An empty per-user file still counts as found. The search ends there with a default record, and
// AsStringMap has nothing to enter.
TEST_F(SearchTest, AnEmptyUserFileEndsTheSearch) {
  WriteFile(user_, "");
  const base::Result<LoadedPlayerConfig> got = LoadPlayerConfig("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, user_);
  ASSERT_TRUE(got->file.has_value());
  EXPECT_EQ(*got->file, PlayerConfigFile{});
  EXPECT_TRUE(AsStringMap(got->file).empty());
}

TEST_F(SearchTest, UnreadableAndUnparsableFilesStopTheSearch) {
  WriteFile(user_, "name: user\n");
  std::filesystem::create_directories(tmp_ / "dir.yaml");
  // The per-user file is valid, yet the explicit path comes first and its read error stops the
  // search.
  base::Result<LoadedPlayerConfig> got = LoadPlayerConfig(tmp_ / "dir.yaml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read " + (tmp_ / "dir.yaml") + ": Is a directory");

  WriteFile(tmp_ / "bad.yaml", "port: abc\n");
  got = LoadPlayerConfig(tmp_ / "bad.yaml");
  ASSERT_FALSE(got.has_value());
  // The decoder's message is kept whole behind the "parse PATH: " prefix.
  EXPECT_EQ(got.error().Message(), "parse " + (tmp_ / "bad.yaml") +
                                       ": line 1: cannot read \"abc\" as a 32-bit integer for "
                                       "key port");
}

TEST(AsStringMapTest, EntersPresentKeysOnly) {
  EXPECT_TRUE(AsStringMap(std::nullopt).empty());
  PlayerConfigFile f;
  f.Name = "Den";
  f.Server = "";
  // Zero and false are still present values and appear in the map. The empty Server is left out.
  f.BufferMs = 0;
  f.StaticDelayMs = -7;
  f.NoTUI = false;
  f.Daemon = true;
  f.ClientID = "id";
  f.MaxSampleRate = 48000;
  const std::map<std::string, std::string> want = {
      {"name", "Den"},    {"buffer_ms", "0"},  {"static_delay_ms", "-7"},   {"no_tui", "false"},
      {"daemon", "true"}, {"client_id", "id"}, {"max_sample_rate", "48000"}};
  EXPECT_EQ(AsStringMap(f), want);
}

TEST(PersistStaticDelayTest, WritesOnlyAChange) {
  TempDir tmp;
  const std::string path = tmp / "player.yaml";
  WriteFile(path, "# delay\nstatic_delay_ms: 25\n");

  // Writing the unchanged value is skipped, and the file is left byte for byte as it was.
  base::Result<bool> wrote = PersistStaticDelay(path, 25, 25);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(ReadFile(path), "# delay\nstatic_delay_ms: 25\n");

  wrote = PersistStaticDelay(path, 25, -30);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_TRUE(*wrote);
  // Only the value is replaced; the comment line and the layout stay.
  EXPECT_EQ(ReadFile(path), "# delay\nstatic_delay_ms: -30\n");

  // The comparison is with the loaded value, not the file.
  wrote = PersistStaticDelay(path, std::nullopt, -30);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_TRUE(*wrote);

  std::filesystem::create_directories(tmp / "dir.yaml");
  // With a directory as the path, the error starts with "read ", so the write-back reads the file
  // before it writes.
  wrote = PersistStaticDelay(tmp / "dir.yaml", 1, 2);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(wrote.error().Message().starts_with("read "));
}

}  // namespace
}  // namespace tessavox::config
