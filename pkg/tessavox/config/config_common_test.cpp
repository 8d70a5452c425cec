#include "pkg/tessavox/config/config_common.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/tessavox/config/config_player.h"
#include "pkg/tessavox/config/testing/config_files.h"
#include "pkg/tessavox/config/testing/writeback_property.h"

namespace tessavox {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(SetOrAppendScalarKeyTest, EditsOnlyTheEntry) {
  struct Case {
    const char* what;
    std::string doc;
    const char* key;
    const char* value;
    const char* tag;
    std::string want;
  };
  const Case cases[] = {
      {"comments and other keys stay", R"(# Player settings
name: Kitchen   # the room

# where the server is
server: 10.0.0.5:8927
client_id: old-id  # generated
port: 8927
)",
       "client_id", "1234", "!!str", R"(# Player settings
name: Kitchen   # the room

# where the server is
server: 10.0.0.5:8927
client_id: "1234"  # generated
port: 8927
)"},
      {"a nested mapping goes, its comment on the key line stays",
       "a: 1\naudio_device:   # picked in the dashboard\n  name: x\n  # inner\n  id: 3\n\n"
       "# trailing\nb: 2\n",
       "audio_device", "hw:0", "!!str",
       "a: 1\naudio_device: hw:0   # picked in the dashboard\n\n# trailing\nb: 2\n"},
      {"a list at the key's own indentation goes", "audio_device:\n- a\n- b\nc: 1\n",
       "audio_device", "x", "!!str", "audio_device: x\nc: 1\n"},
      {"a block scalar goes, with its lines that start with #",
       "client_id: |\n  line\n  # content\n# a comment\nnext: 1\n", "client_id", "new", "!!str",
       "client_id: new\n# a comment\nnext: 1\n"},
      {"a folded scalar with an indentation indicator",
       "client_id: >2 # header\n    deeper\n  text\nnext: 1\n", "client_id", "new", "!!str",
       "client_id: new # header\nnext: 1\n"},
      {"a multi-line quoted scalar", "client_id: \"abc\n  # def\"\nx: 1\n", "client_id", "new",
       "!!str", "client_id: new\nx: 1\n"},
      {"a multi-line flow value", "audio_device: [a,\n  \"b]\", {c: d}]  # c\nx: 1\n",
       "audio_device", "new", "!!str", "audio_device: new\nx: 1\n"},
      {"a one-line flow value keeps its comment", "audio_device: {a: \"}\"}  # c\nx: 1\n",
       "audio_device", "new", "!!str", "audio_device: new  # c\nx: 1\n"},
      {"a multi-line plain value", "client_id: first\n  second\n\n  third\nx: 1\n", "client_id",
       "new", "!!str", "client_id: new\nx: 1\n"},
      {"a null value", "client_id:\nx: 1\n", "client_id", "new", "!!str", "client_id: new\nx: 1\n"},
      {"only the first of duplicate keys changes", "client_id: one\nx: 1\nclient_id: two\n",
       "client_id", "new", "!!str", "client_id: new\nx: 1\nclient_id: two\n"},
      {"the anchor stays, its aliases follow", "client_id: &id old\ncopy: *id\n", "client_id",
       "new", "!!str", "client_id: &id new\ncopy: *id\n"},
      {"the old tag goes", "static_delay_ms: !!str 5 # ms\n", "static_delay_ms", "-5", "!!int",
       "static_delay_ms: -5 # ms\n"},
      {"a quoted key matches", "\"client_id\" : old\n", "client_id", "new", "!!str",
       "\"client_id\" : new\n"},
      {"an alias value", "a: &x 1\nclient_id: *x  # alias\n", "client_id", "new", "!!str",
       "a: &x 1\nclient_id: new  # alias\n"},
      {"a missing key is appended after everything", "name: x\n\n# end\n", "client_id", "abc",
       "!!str", "name: x\n\n# end\nclient_id: abc\n"},
      {"appending to a file without a final line feed", "name: x", "client_id", "abc", "!!str",
       "name: x\nclient_id: abc\n"},
      {"an indented top mapping", "  name: x\n  port: 1\n", "client_id", "abc", "!!str",
       "  name: x\n  port: 1\n  client_id: abc\n"},
      {"appending inside the first document", "%YAML 1.2\n---\nname: x\n...\n--- other\n",
       "client_id", "abc", "!!str", "%YAML 1.2\n---\nname: x\nclient_id: abc\n...\n--- other\n"},
      {"replacing before a second document", "client_id: a\n---\nclient_id: b\n", "client_id",
       "new", "!!str", "client_id: new\n---\nclient_id: b\n"},
      {"CRLF line ends", "name: x\r\nclient_id: old # c\r\nport: 1\r\n", "client_id", "new",
       "!!str", "name: x\r\nclient_id: new # c\r\nport: 1\r\n"},
      {"CRLF append", "name: x\r\n", "client_id", "new", "!!str", "name: x\r\nclient_id: new\r\n"},
      {"a byte order mark stays", "\xEF\xBB\xBFname: x\n", "client_id", "new", "!!str",
       "\xEF\xBB\xBFname: x\nclient_id: new\n"},
      {"a flow mapping at the top", "{name: x, client_id: old}  # c\n", "client_id", "new", "!!str",
       "{name: x, client_id: new}  # c\n"},
      {"appending to a flow mapping", "--- {name: x}\n", "client_id", "abc", "!!str",
       "--- {name: x, client_id: abc}\n"},
      {"appending to an empty flow mapping", "{}\n", "client_id", "abc", "!!str",
       "{client_id: abc}\n"},
      {"a multi-line flow mapping", "{\n  name: x,  # room\n  client_id: [a,\n    b],\n}\n",
       "client_id", "new", "!!str", "{\n  name: x,  # room\n  client_id: new,\n}\n"},
      {"appending behind a trailing comma and before a comment", "{\n  name: x, # c\n}\n",
       "client_id", "abc", "!!str", "{\n  name: x, client_id: abc # c\n}\n"},
      {"JSON", "{\"client_id\":\"old\",\"port\":1}", "client_id", "1234", "!!str",
       "{\"client_id\": \"1234\",\"port\":1}"},
      {"a flow key without a value", "{client_id, b: 1}\n", "client_id", "abc", "!!str",
       "{client_id: abc, b: 1}\n"},
      {"a flow value's anchor stays", "{client_id: &a old, copy: *a}\n", "client_id", "new",
       "!!str", "{client_id: &a new, copy: *a}\n"},
      {"an empty tagged flow value keeps the line break behind it", "{client_id: !\n}", "client_id",
       "0", "!!int", "{client_id: 0\n}"},
      {"an empty anchored flow value keeps the comment behind it",
       "{client_id: &a # note\n, copy: *a}\n", "client_id", "new", "!!str",
       "{client_id: &a new # note\n, copy: *a}\n"},
      {"a list at the top", "- a\n- b\n", "client_id", "abc", "!!str", "client_id: abc\n"},
      {"a scalar at the top", "just text\n", "client_id", "abc", "!!str", "client_id: abc\n"},
      {"an explicit null at the top", "~\n", "client_id", "abc", "!!str", "client_id: abc\n"},
      {"an empty file", "", "client_id", "abc", "!!str", "client_id: abc\n"},
      {"a file of comments only keeps them", "# template\n#client_id: x", "client_id", "abc",
       "!!str", "# template\n#client_id: x\nclient_id: abc\n"},
      {"a byte order mark alone", "\xEF\xBB\xBF", "client_id", "0", "!!int",
       "\xEF\xBB\xBF"
       "client_id: 0\n"},
  };
  for (const Case& c : cases) {
    const base::Result<ScalarKeyEdit> edit = setOrAppendScalarKey(c.doc, c.key, c.value, c.tag);
    ASSERT_TRUE(edit.has_value()) << c.what << ": " << edit.error().Message();
    EXPECT_EQ(edit->text, c.want) << c.what;
    // The reported line counts must describe the edit too.
    std::string refusal;
    EXPECT_EQ(testing::checkWriteBack(c.doc, c.key, c.value, c.tag, &refusal), "") << c.what;
  }
}

TEST(SetOrAppendScalarKeyTest, ReportsTheEditedLines) {
  const base::Result<ScalarKeyEdit> replaced =
      setOrAppendScalarKey("a: 1\nk:\n  x: 1\n  y: 2\nb: 2\n", "k", "v", "!!str");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_FALSE(replaced->whole_document);
  EXPECT_EQ(replaced->first_line, 1u);
  EXPECT_EQ(replaced->removed_lines, 3u);
  EXPECT_EQ(replaced->inserted_lines, 1u);

  const base::Result<ScalarKeyEdit> appended = setOrAppendScalarKey("a: 1\n", "k", "v", "!!str");
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(appended->first_line, 1u);
  EXPECT_EQ(appended->removed_lines, 0u);

  const base::Result<ScalarKeyEdit> whole = setOrAppendScalarKey("[1]\n", "k", "v", "!!str");
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->whole_document);
}

// Every text must read back as exactly that text; the writer quotes only
// where the plain form would read as something else.
TEST(SetOrAppendScalarKeyTest, TextValuesReadBackAsText) {
  struct Case {
    const char* value;
    const char* written;
  };
  const Case cases[] = {
      {"1234", "\"1234\""},
      {"", "\"\""},
      {"Living Room", "Living Room"},
      {"hw:0,0", "\"hw:0,0\""},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"00:11:22:33:44:55", "\"00:11:22:33:44:55\""},
      {"3f2a9c1e-0b1d-4c6e-9f00-1234567890ab", "\"3f2a9c1e-0b1d-4c6e-9f00-1234567890ab\""},
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"off", "\"off\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"1.5", "\"1.5\""},
      {".inf", "\".inf\""},
      {"0x10", "\"0x10\""},
      {"a: b", "\"a: b\""},
      {"x #y", "\"x #y\""},
      {"ends:", "\"ends:\""},
      {"- item", "\"- item\""},
      {"&anchor", "\"&anchor\""},
      {"*alias", "\"*alias\""},
      {"!tag", "\"!tag\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"say \"hi\"\\", "say \"hi\"\\"},
      {"\"hi\"", "\"\\\"hi\\\"\""},
      {"tab\there\nnew", "\"tab\\there\\nnew\""},
      {"bell\x07", "\"bell\\x07\""},
      {"K\xC3\xBC"
       "che",
       "\"K\xC3\xBC"
       "che\""},
      {"line\xE2\x80\xA8sep", "\"line\\Lsep\""},
  };
  for (const Case& c : cases) {
    const base::Result<ScalarKeyEdit> edit =
        setOrAppendScalarKey("client_id: old\n", "client_id", c.value, "!!str");
    ASSERT_TRUE(edit.has_value()) << c.value << ": " << edit.error().Message();
    EXPECT_EQ(edit->text, std::string("client_id: ") + c.written + "\n") << c.value;
    const base::Result<PlayerConfigFile> back = decodePlayerConfig(edit->text);
    ASSERT_TRUE(back.has_value()) << c.value;
    EXPECT_EQ(back->ClientID, c.value);
  }
}

TEST(SetOrAppendScalarKeyTest, IntegersArePlain) {
  const base::Result<ScalarKeyEdit> edit =
      setOrAppendScalarKey("static_delay_ms: 10\n", "static_delay_ms", "-5", "!!int");
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->text, "static_delay_ms: -5\n");
  EXPECT_EQ(decodePlayerConfig(edit->text)->StaticDelayMs, -5);
}

TEST(SetOrAppendScalarKeyTest, RefusesWhatItCannotEditSafely) {
  struct Case {
    const char* what;
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"not YAML", "a: [1, 2\n", "end of sequence flow not found"},
      {"an explicit key", "? client_id\n: old\n", "cannot be edited in place"},
      // Dropping the old value would orphan the alias of an anchor inside it.
      {"an anchor inside the old value", "client_id:\n  x: &in 1\ncopy: *in\n",
       "the edited document does not parse"},
      // The line feed that the new entry needs would end the block scalar's text.
      {"a last block scalar without a final line feed", "a: |\n  text",
       "the edited document would change more than the key"},
  };
  for (const Case& c : cases) {
    const base::Result<ScalarKeyEdit> edit = setOrAppendScalarKey(c.doc, "client_id", "v", "!!str");
    ASSERT_FALSE(edit.has_value()) << c.what;
    EXPECT_NE(edit.error().Message().find(c.error), std::string::npos)
        << c.what << ": " << edit.error().Message();
  }
}

TEST(WriteBackTest, MissingFileAndDirectoriesAreCreatedPrivate) {
  TempDir tmp;
  const std::string path = tmp / "a/b/tessavox/player.yaml";
  ASSERT_TRUE(WriteStringKey(path, "client_id", "1234").has_value());
  EXPECT_EQ(ReadFile(path), "client_id: \"1234\"\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp / "a/b/tessavox"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(WriteBackTest, ReplacedFileTakesMode0600AndKeepsOtherLines) {
  TempDir tmp;
  const std::string path = tmp / "player.yaml";
  WriteFile(path, "# mine\nname: Den\nstatic_delay_ms: 3\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteIntKey(path, "static_delay_ms", 40).has_value());
  EXPECT_EQ(ReadFile(path), "# mine\nname: Den\nstatic_delay_ms: 40\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(WriteStringKey(path, "audio_device", "").has_value());
  EXPECT_EQ(ReadFile(path), "# mine\nname: Den\nstatic_delay_ms: 40\naudio_device: \"\"\n");
}

TEST(WriteBackTest, FailuresLeaveTheFileAlone) {
  TempDir tmp;
  const std::string bad = tmp / "bad.yaml";
  WriteFile(bad, "name: [unclosed\n");
  const base::Status parse = WriteStringKey(bad, "client_id", "x");
  ASSERT_FALSE(parse.has_value());
  EXPECT_TRUE(parse.error().Message().starts_with("parse existing config " + bad + ": "))
      << parse.error().Message();
  EXPECT_EQ(ReadFile(bad), "name: [unclosed\n");
  EXPECT_FALSE(std::filesystem::exists(bad + ".tmp"));

  std::filesystem::create_directories(tmp / "dir.yaml");
  const base::Status read = WriteStringKey(tmp / "dir.yaml", "client_id", "x");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "read " + (tmp / "dir.yaml") + ": Is a directory");

  const std::string orphan = tmp / "orphan.yaml";
  WriteFile(orphan, "client_id:\n  x: &in 1\ncopy: *in\n");
  const base::Status marshal = WriteStringKey(orphan, "client_id", "x");
  ASSERT_FALSE(marshal.has_value());
  EXPECT_TRUE(marshal.error().Message().starts_with("marshal config: "));
  EXPECT_EQ(ReadFile(orphan), "client_id:\n  x: &in 1\ncopy: *in\n");

  const std::string blocked = tmp / "blocked.yaml";
  WriteFile(blocked, "name: x\n");
  std::filesystem::create_directories(blocked + ".tmp");
  const base::Status temp = WriteStringKey(blocked, "client_id", "x");
  ASSERT_FALSE(temp.has_value());
  EXPECT_TRUE(temp.error().Message().starts_with("write temp: open " + blocked + ".tmp: "))
      << temp.error().Message();
  EXPECT_EQ(ReadFile(blocked), "name: x\n");
}

TEST(AtomicWriteFileTest, Errors) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  const base::Status mkdir = atomicWriteFile(tmp / "file/sub/p.yaml", "y");
  ASSERT_FALSE(mkdir.has_value());
  EXPECT_TRUE(mkdir.error().Message().starts_with("mkdir " + (tmp / "file/sub") + ": "))
      << mkdir.error().Message();

  // A target that is a non-empty directory cannot be renamed over.
  WriteFile(tmp / "target/inner", "z");
  const base::Status rename = atomicWriteFile(tmp / "target", "y");
  ASSERT_FALSE(rename.has_value());
  EXPECT_TRUE(rename.error().Message().starts_with("rename: ")) << rename.error().Message();
  EXPECT_FALSE(std::filesystem::exists(tmp / "target.tmp")) << "the temporary file is removed";
}

// Write-backs of one process are serialised: none of them is lost.
TEST(WriteBackTest, ConcurrentWriteBacksAllLand) {
  TempDir tmp;
  const std::string path = tmp / "player.yaml";
  WriteFile(path, "# shared\n");
  constexpr int kWriters = 8;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(WriteIntKey(path, "key" + std::to_string(i), round).has_value());
      }
    });
  }
  writers.clear();
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.starts_with("# shared\n"));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_NE(text.find("key" + std::to_string(i) + ": 4\n"), std::string::npos) << text;
  }
}

TEST(UserConfigPathTest, FollowsXDGThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* want;  // path, or the error
    bool ok;
  };
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/tessavox/f.yaml", true},
      {"/x/conf/", "/home/u", "/x/conf/tessavox/f.yaml", true},
      {"", "/home/u", "/home/u/.config/tessavox/f.yaml", true},
      {std::nullopt, "/home/u", "/home/u/.config/tessavox/f.yaml", true},
      {"rel/conf", "/home/u", "user config dir: path in $XDG_CONFIG_HOME is relative", false},
      {std::nullopt, "", "user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined", false},
      {"", std::nullopt, "user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg).Set("HOME", c.home);
    const base::Result<std::string> got = userConfigPath("f.yaml");
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(LoadYAMLConfigTest, FirstExistingFileEndsTheSearch) {
  TempDir tmp;
  WriteFile(tmp / "empty.yaml", "");
  WriteFile(tmp / "full.yaml", "x: 1\n");
  WriteFile(tmp / "bad.yaml", "x: 1\n");
  std::filesystem::create_directories(tmp / "dir.yaml");
  std::vector<std::string> decoded;
  const auto decode = [&](const std::string& text) {
    decoded.push_back(text);
    if (text == "x: 1\n" && decoded.size() == 1) return base::Status();
    return base::Status(base::Fail("bad document"));
  };

  base::Result<std::string> got =
      loadYAMLConfig({"", tmp / "missing.yaml", tmp / "full.yaml", tmp / "empty.yaml"}, decode);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, tmp / "full.yaml");
  EXPECT_EQ(decoded, std::vector<std::string>{"x: 1\n"});

  got = loadYAMLConfig({tmp / "missing.yaml", tmp / "missing2.yaml"}, decode);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");

  got = loadYAMLConfig({tmp / "dir.yaml", tmp / "full.yaml"}, decode);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read " + (tmp / "dir.yaml") + ": Is a directory");

  got = loadYAMLConfig({tmp / "bad.yaml", tmp / "full.yaml"}, decode);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "parse " + (tmp / "bad.yaml") + ": bad document");
}

// A small option set shaped like the player's: names that sort apart from
// their definition order, one of each kind, and one never overlaid.
struct OverlayFixture {
  base::FlagSet set;
  const std::string* name = set.Text("name", "", "");
  const int32_t* port = set.Int("port", 8927, "");
  const int32_t* buffer_capacity = set.Int("buffer-capacity", 1048576, "");
  const int32_t* buffer_ms = set.Int("buffer-ms", 150, "");
  const bool* daemon = set.Bool("daemon", "");
  const std::string* client_id = set.Text("client-id", "", "");
  const std::string* audio_device = set.Text("audio-device", "", "");
};

TEST(ApplyEnvAndFileTest, PrecedenceAndErrors) {
  using Env = std::map<std::string, std::string>;
  using Values = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Env env;
    Values file;
    std::set<std::string> skip;
    const char* error;  // nullptr for none
    std::string name;
    int32_t port;
    int32_t buffer_capacity;
    int32_t buffer_ms;
    bool daemon;
    std::string audio_device;
  };
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {}, nullptr, "", 8927, 1048576, 150, false, ""},
      {"the file fills options",
       {},
       {{"name", "Den"}, {"port", "0x10"}, {"buffer_ms", "0"}, {"daemon", "true"}},
       {},
       nullptr,
       "Den",
       16,
       1048576,
       0,
       true,
       ""},
      {"the environment wins over the file",
       {{"TESSAVOX_PLAYER_NAME", "Env"}, {"TESSAVOX_PLAYER_DAEMON", "0"}},
       {{"name", "Den"}, {"daemon", "true"}},
       {},
       nullptr,
       "Env",
       8927,
       1048576,
       150,
       false,
       ""},
      {"a present but empty text variable empties the option",
       {{"TESSAVOX_PLAYER_NAME", ""}},
       {{"name", "Den"}},
       {},
       nullptr,
       "",
       8927,
       1048576,
       150,
       false,
       ""},
      {"a present but empty integer variable fails",
       {{"TESSAVOX_PLAYER_PORT", ""}},
       {{"port", "1"}},
       {},
       "env TESSAVOX_PLAYER_PORT -> -port: parse error",
       "",
       8927,
       1048576,
       150,
       false,
       ""},
      {"options in the skip set stay",
       {{"TESSAVOX_PLAYER_NAME", "Env"}},
       {{"port", "1"}},
       {"name", "port"},
       nullptr,
       "",
       8927,
       1048576,
       150,
       false,
       ""},
      {"the first error ends the overlay",
       {{"TESSAVOX_PLAYER_BUFFER_CAPACITY", "huge"}, {"TESSAVOX_PLAYER_NAME", "Env"}},
       {{"audio_device", "hw:1"}, {"buffer_ms", "9"}},
       {},
       "env TESSAVOX_PLAYER_BUFFER_CAPACITY -> -buffer-capacity: parse error",
       "",
       8927,
       1048576,
       150,
       false,
       "hw:1"},
      {"a file value that does not convert",
       {},
       {{"daemon", "yes"}, {"port", "5"}},
       {},
       "config daemon -> -daemon: parse error",
       "",
       8927,
       1048576,
       150,
       false,
       ""},
      {"out of range from the file",
       {},
       {{"buffer_ms", "4294967296"}},
       {},
       "config buffer_ms -> -buffer-ms: value out of range",
       "",
       8927,
       1048576,
       150,
       false,
       ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    for (const char* var :
         {"TESSAVOX_PLAYER_NAME", "TESSAVOX_PLAYER_PORT", "TESSAVOX_PLAYER_BUFFER_CAPACITY",
          "TESSAVOX_PLAYER_BUFFER_MS", "TESSAVOX_PLAYER_DAEMON", "TESSAVOX_PLAYER_CLIENT_ID",
          "TESSAVOX_PLAYER_AUDIO_DEVICE"}) {
      env.Set(var, std::nullopt);
    }
    for (const auto& [var, value] : c.env) env.Set(var, value);
    OverlayFixture f;
    const base::Status st = ApplyEnvAndFile(f.set, c.skip, "TESSAVOX_PLAYER_", c.file);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.what;
      EXPECT_EQ(st.error().Message(), c.error) << c.what;
      ASSERT_NE(st.error().Cause(), nullptr);
    }
    EXPECT_EQ(*f.name, c.name) << c.what;
    EXPECT_EQ(*f.port, c.port) << c.what;
    EXPECT_EQ(*f.buffer_capacity, c.buffer_capacity) << c.what;
    EXPECT_EQ(*f.buffer_ms, c.buffer_ms) << c.what;
    EXPECT_EQ(*f.daemon, c.daemon) << c.what;
    EXPECT_EQ(*f.audio_device, c.audio_device) << c.what;
  }
}

TEST(ApplyEnvAndFileTest, MarksOverlaidOptionsAsSet) {
  ScopedEnv env;
  env.Set("TESSAVOX_PLAYER_NAME", std::nullopt).Set("TESSAVOX_PLAYER_PORT", "7");
  OverlayFixture f;
  ASSERT_TRUE(ApplyEnvAndFile(f.set, {}, "TESSAVOX_PLAYER_", {{"name", "Den"}}).has_value());
  std::vector<std::string> set;
  f.set.Visit([&](const base::Flag& flag) { set.push_back(flag.Name()); });
  EXPECT_EQ(set, (std::vector<std::string>{"name", "port"}));
}

}  // namespace
}  // namespace tessavox
