/*
 * Exercises the write-back and the option overlay against real files in a temporary folder, with
 * the helpers TempDir, WriteFile, ReadFile, ModeOf and ScopedEnv. The write-back tests check the
 * modes of created files and folders, check that every untouched byte survives, and check that
 * each failure leaves the file as it was, with no .tmp behind. Further tests cover link chains,
 * refusal of FIFOs, devices and loops, and concurrent writers. The overlay tests check precedence
 * between the environment and the file, the skip set, the byte order that decides which error ends
 * the overlay, and which options are marked as set.
 */
#include "pkg/tessavox/config/config_common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tessavox/config/testing/config_files.h"

namespace tessavox::config {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(WriteBackTest, MissingFileAndDirectoriesAreCreatedPrivate) {
  TempDir tmp;
  const std::string path = tmp / "a/b/tessavox/player.yaml";
  ASSERT_TRUE(WriteStringKey(path, "client_id", "1234").has_value());
  // The quotes keep the digits a YAML string rather than an integer.
  EXPECT_EQ(ReadFile(path), "client_id: \"1234\"\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Both the first and the deepest created folder get 0700.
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
  // The key was absent, so it is appended at the end; the empty string is written as "".
  EXPECT_EQ(ReadFile(path), "# mine\nname: Den\nstatic_delay_ms: 40\naudio_device: \"\"\n");
}

TEST(WriteBackTest, FailuresLeaveTheFileAlone) {
  TempDir tmp;
  const std::string bad = tmp / "bad.yaml";
  // An unclosed flow sequence fails the yaml-cpp parse before any edit or write.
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
  // Replacing client_id would drop the anchor &in that copy still refers to. The test expects the
  // edit step to refuse this.
  WriteFile(orphan, "client_id:\n  x: &in 1\ncopy: *in\n");
  const base::Status marshal = WriteStringKey(orphan, "client_id", "x");
  ASSERT_FALSE(marshal.has_value());
  EXPECT_TRUE(marshal.error().Message().starts_with("marshal config: "));
  EXPECT_EQ(ReadFile(orphan), "client_id:\n  x: &in 1\ncopy: *in\n");

  const std::string blocked = tmp / "blocked.yaml";
  WriteFile(blocked, "name: x\n");
  // A directory at PATH.tmp makes the temporary open fail.
  std::filesystem::create_directories(blocked + ".tmp");
  const base::Status temp = WriteStringKey(blocked, "client_id", "x");
  ASSERT_FALSE(temp.has_value());
  EXPECT_TRUE(temp.error().Message().starts_with("write temp: open " + blocked + ".tmp: "))
      << temp.error().Message();
  EXPECT_EQ(ReadFile(blocked), "name: x\n");
}

// A new client ID must be saved even when the file ends inside a block scalar.
TEST(WriteBackTest, FileEndingInABlockScalarWithoutLineFeed) {
  TempDir tmp;
  const std::string path = tmp / "player.yaml";
  // The text ends inside the block scalar, with no final line feed.
  WriteFile(path, "name: Kitchen\nnotes: |\n  first line\n  last line");
  ASSERT_TRUE(WriteStringKey(path, "client_id", "abc").has_value());
  // The new key goes to the start, so the scalar's last line and its missing line feed stay
  // exactly as they were.
  EXPECT_EQ(ReadFile(path), "client_id: abc\nname: Kitchen\nnotes: |\n  first line\n  last line");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(AtomicWriteFileTest, Errors) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  // tmp/file is a regular file, so creating tmp/file/sub under it fails.
  const base::Status mkdir = atomicWriteFile(tmp / "file/sub/p.yaml", "y");
  ASSERT_FALSE(mkdir.has_value());
  EXPECT_TRUE(mkdir.error().Message().starts_with("mkdir " + (tmp / "file/sub") + ": "))
      << mkdir.error().Message();

  // A target that is a non-empty directory cannot be renamed over.
  WriteFile(tmp / "target/inner", "z");
  // The temporary file target.tmp is created, then the rename over the non-empty directory fails.
  const base::Status rename = atomicWriteFile(tmp / "target", "y");
  ASSERT_FALSE(rename.has_value());
  EXPECT_TRUE(rename.error().Message().starts_with("rename: ")) << rename.error().Message();
  EXPECT_FALSE(std::filesystem::exists(tmp / "target.tmp")) << "the temporary file is removed";
}

// A config reached through links is changed where it lives: the links stay
// links and the file keeps its permissions, its comments and its other keys.
TEST(WriteBackTest, LinksAreFollowedToTheFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link, its text ("/" = in tmp)
    std::string config;                                      // the path handed to the write-back
  };
  // Three shapes: an absolute link, a link relative to its own folder, and a chain that mixes
  // both. The chain runs etc/player.yaml -> hop.yaml (etc/hop.yaml) -> /srv/next -> shared.yaml
  // (srv/shared.yaml).
  const Case cases[] = {
      {"an absolute link", {{"etc/player.yaml", "/srv/shared.yaml"}}, "etc/player.yaml"},
      {"a relative link", {{"etc/player.yaml", "../srv/shared.yaml"}}, "etc/player.yaml"},
      {"a chain of links",
       {{"etc/player.yaml", "hop.yaml"},
        {"etc/hop.yaml", "/srv/next"},
        {"srv/next", "shared.yaml"}},
       "etc/player.yaml"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string target = tmp / "srv/shared.yaml";
    WriteFile(target, "# kitchen\nname: Kitchen # the room\nstatic_delay_ms: 3\n");
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_directories(tmp / "etc");
    for (const auto& [link, to] : c.links) {
      // A leading "/" is mapped into tmp, so no link points outside the test folder.
      const std::string dest = to.starts_with('/') ? tmp / to.substr(1) : to;
      std::filesystem::create_symlink(dest, tmp / link);
    }
    const std::string config = tmp / c.config;

    const base::Status st = WriteIntKey(config, "static_delay_ms", 40);
    ASSERT_TRUE(st.has_value()) << c.what << ": " << st.error().Message();
    // The comment lines and the trailing "# the room" survive; only the value changes.
    EXPECT_EQ(ReadFile(target), "# kitchen\nname: Kitchen # the room\nstatic_delay_ms: 40\n")
        << c.what;
    EXPECT_EQ(ModeOf(target), 0644u) << c.what;
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(tmp / link)) << c.what << ": " << link;
    }
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp")) << c.what;
    // The temporary file is made beside the resolved file, so neither the target nor the link path
    // has a leftover.
    EXPECT_FALSE(std::filesystem::exists(config + ".tmp")) << c.what;
  }
}

// A link to a file not yet there creates it as a missing file is created.
TEST(WriteBackTest, DanglingLinkCreatesItsFile) {
  TempDir tmp;
  const std::string link = tmp / "player.yaml";
  // The relative text resolves to tmp/state/tessavox/player.yaml, which is missing along with its
  // folders.
  std::filesystem::create_symlink("state/tessavox/player.yaml", link);
  ASSERT_TRUE(WriteStringKey(link, "client_id", "abc").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(tmp / "state/tessavox/player.yaml"), "client_id: abc\n");
  // The created file gets 0600 and each new folder 0700, as for a missing file named directly.
  EXPECT_EQ(ModeOf(tmp / "state/tessavox/player.yaml"), 0600u);
  EXPECT_EQ(ModeOf(tmp / "state"), 0700u);
}

// A write-back never turns a device or a FIFO into a plain file, nor waits
// for a writer on the FIFO; its one-line error says what is there.
TEST(WriteBackTest, OnlyRegularFilesAreReplaced) {
  TempDir tmp;
  const std::string fifo = tmp / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string linkToFifo = tmp / "to-fifo.yaml";
  std::filesystem::create_symlink("fifo.yaml", linkToFifo);
  const std::string loop = tmp / "loop.yaml";
  // A link to itself, refused after 40 hops.
  std::filesystem::create_symlink("loop.yaml", loop);

  struct Case {
    std::string path;
    std::string error;
    std::filesystem::file_type stays;
  };
  const Case cases[] = {
      {fifo, "read " + fifo + ": a FIFO, not a regular file", std::filesystem::file_type::fifo},
      {linkToFifo,
       "read " + linkToFifo + ": " + tmp / "fifo.yaml" + " is a FIFO, not a regular file",
       std::filesystem::file_type::symlink},
      {loop, "read " + loop + ": Too many levels of symbolic links",
       std::filesystem::file_type::symlink},
  };
  for (const Case& c : cases) {
    const base::Status wrote = WriteIntKey(c.path, "static_delay_ms", 5);
    ASSERT_FALSE(wrote.has_value()) << c.path;
    EXPECT_EQ(wrote.error().Message(), c.error);
    EXPECT_EQ(wrote.error().Message().find('\n'), std::string::npos);
    // Each path keeps its type. The link to the FIFO is still a link and, further below, still
    // reaches a FIFO.
    EXPECT_EQ(std::filesystem::symlink_status(c.path).type(), c.stays) << c.path;
  }
  EXPECT_EQ(std::filesystem::status(linkToFifo).type(), std::filesystem::file_type::fifo);
  // No .tmp file is left anywhere in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.str())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

// As `--config /dev/null` gives it, on a node of the null device made here so
// that a fault cannot harm /dev/null itself.
TEST(WriteBackTest, DeviceStaysADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  TempDir tmp;
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  const std::string device = tmp / "null";
  // Uses the device number of /dev/null, from st_rdev.
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, null.st_rdev), 0) << std::strerror(errno);
  const std::string link = tmp / "player.yaml";
  std::filesystem::create_symlink(device, link);

  const base::Status direct = WriteIntKey(device, "static_delay_ms", 5);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().Message(),
            "read " + device + ": a character device, not a regular file");
  const base::Status linked = WriteStringKey(link, "client_id", "X");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Message(),
            "read " + link + ": " + device + " is a character device, not a regular file");

  EXPECT_TRUE(std::filesystem::is_character_file(device));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::exists(device + ".tmp"));
}

// Write-backs of one process are serialised: none of them is lost.
TEST(WriteBackTest, ConcurrentWriteBacksAllLand) {
  TempDir tmp;
  const std::string path = tmp / "player.yaml";
  WriteFile(path, "# shared\n");
  // Each of the 8 threads writes its own key 5 times. A lost update would therefore show as a
  // missing key, not a wrong value.
  constexpr int kWriters = 8;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(WriteIntKey(path, "key" + std::to_string(i), round).has_value());
      }
    });
  }
  // Destroying the jthreads joins them all before the file is read.
  writers.clear();
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.starts_with("# shared\n"));
  for (int i = 0; i < kWriters; ++i) {
    // Round 4 is each thread's last value.
    EXPECT_NE(text.find("key" + std::to_string(i) + ": 4\n"), std::string::npos) << text;
  }
}

// A small option set shaped like the player's: names that sort apart from
// their definition order, one of each kind, and one never overlaid.
struct OverlayFixture {
  base::FlagSet set;
  // Each member points at its option's storage; the values set here are the defaults that the
  // table expects when nothing is overlaid.
  const std::string* name = set.Text("name", "", "");
  const int32_t* port = set.Int("port", 8927, "");
  const int32_t* bufferCapacity = set.Int("buffer-capacity", 1048576, "");
  const int32_t* bufferMs = set.Int("buffer-ms", 150, "");
  const bool* daemon = set.Bool("daemon", "");
  const std::string* clientID = set.Text("client-id", "", "");
  const std::string* audioDevice = set.Text("audio-device", "", "");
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
    int32_t bufferCapacity;
    int32_t bufferMs;
    bool daemon;
    std::string audioDevice;
  };
  // Cases run in byte order of the names: audio-device, buffer-capacity, buffer-ms, client-id,
  // daemon, name, port. In "the first error ends the overlay", audio-device takes hw:1 from the
  // file, and buffer-capacity then fails on "huge". Buffer-ms and name therefore keep their
  // defaults. "0x10" converting to 16 shows that hex is accepted, and 4294967296 is 2^32, which
  // does not fit an int32.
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
    // Unsets every variable that the options map to, so nothing from the surrounding environment
    // reaches a case.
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
      // Each error keeps the flag set's error as its cause.
      ASSERT_NE(st.error().Cause(), nullptr);
    }
    EXPECT_EQ(*f.name, c.name) << c.what;
    EXPECT_EQ(*f.port, c.port) << c.what;
    EXPECT_EQ(*f.bufferCapacity, c.bufferCapacity) << c.what;
    EXPECT_EQ(*f.bufferMs, c.bufferMs) << c.what;
    EXPECT_EQ(*f.daemon, c.daemon) << c.what;
    EXPECT_EQ(*f.audioDevice, c.audioDevice) << c.what;
  }
}

TEST(ApplyEnvAndFileTest, MarksOverlaidOptionsAsSet) {
  ScopedEnv env;
  env.Set("TESSAVOX_PLAYER_NAME", std::nullopt).Set("TESSAVOX_PLAYER_PORT", "7");
  OverlayFixture f;
  ASSERT_TRUE(ApplyEnvAndFile(f.set, {}, "TESSAVOX_PLAYER_", {{"name", "Den"}}).has_value());
  std::vector<std::string> set;
  f.set.Visit([&](const base::Flag& flag) { set.push_back(flag.Name()); });
  // Only the name from the file and the port from the environment are listed as set; options left
  // at their defaults are not.
  EXPECT_EQ(set, (std::vector<std::string>{"name", "port"}));
}

}  // namespace
}  // namespace tessavox::config
