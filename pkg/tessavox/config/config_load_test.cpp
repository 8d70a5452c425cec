/*
 * Checks userConfigPath and loadYAMLConfig against real environment variables and real files in a
 * temporary directory. The userConfigPath test runs a table of $XDG_CONFIG_HOME and $HOME settings
 * and compares either the path or the exact error text. The loadYAMLConfig test builds one
 * directory of empty, full, look-alike and directory entries, then runs several search lists over
 * it. All of those runs share one decode callback.
 */
#include "pkg/tessavox/config/config_load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/tessavox/config/testing/config_files.h"

namespace tessavox::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(UserConfigPathTest, FollowsXDGThenHome) {
  struct Case {
    // std::nullopt leaves the variable unset, while "" sets it empty. The third and fourth cases
    // show that both fall back to $HOME/.config in the same way.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* want;  // path, or the error
    bool ok;
  };
  // A trailing slash on $XDG_CONFIG_HOME is dropped. A relative $XDG_CONFIG_HOME is an error and
  // does not fall back to $HOME. An empty $HOME counts as undefined.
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
  // The callback records every text it is given. It accepts "x: 1\n" only on its first call.
  // bad.yaml holds the same text as full.yaml, so it fails only because it is decoded second.
  const auto decode = [&](const std::string& text) {
    decoded.push_back(text);
    if (text == "x: 1\n" && decoded.size() == 1) return base::Status();
    return base::Status(base::Fail("bad document"));
  };

  // The empty entry and the missing file are skipped and full.yaml is read. empty.yaml is never
  // reached, so decode runs exactly once.
  base::Result<std::string> got =
      loadYAMLConfig({"", tmp / "missing.yaml", tmp / "full.yaml", tmp / "empty.yaml"}, decode);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, tmp / "full.yaml");
  EXPECT_EQ(decoded, std::vector<std::string>{"x: 1\n"});

  // When no file exists the result is still a success, with an empty path rather than an error.
  got = loadYAMLConfig({tmp / "missing.yaml", tmp / "missing2.yaml"}, decode);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");

  // dir.yaml exists but cannot be read. The search stops on that read error instead of going on to
  // full.yaml.
  got = loadYAMLConfig({tmp / "dir.yaml", tmp / "full.yaml"}, decode);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read " + (tmp / "dir.yaml") + ": Is a directory");

  // The parse failure of the first existing file also ends the search, and the error names that
  // file.
  got = loadYAMLConfig({tmp / "bad.yaml", tmp / "full.yaml"}, decode);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "parse " + (tmp / "bad.yaml") + ": bad document");
}

}  // namespace
}  // namespace tessavox::config
