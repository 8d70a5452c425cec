#include "pkg/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/base/testing/log_capture.h"

namespace tessavox::base {
namespace {

std::string tempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/" + name + "." + std::to_string(::getpid());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogTest, PrefixIsLocalDateAndTime) {
  const std::string prefix = LogPrefix(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << prefix;
}

TEST(LogTest, FileDestinationCreatedPrivateAndAppended) {
  const std::string path = tempPath("tessavox-log-test");
  ::unlink(path.c_str());
  {
    std::ofstream(path) << "earlier line\n";
    ::chmod(path.c_str(), 0644);
  }
  auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  SetLogDestination(LogDestination::kFile, *fd);
  Logf("Volume set to {}", 42);
  SetLogDestination(LogDestination::kStderr);
  const std::string text = readFile(path);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Volume set to 42\n$)")))
      << text;
  ::unlink(path.c_str());

  const std::string fresh = tempPath("tessavox-log-fresh");
  ::unlink(fresh.c_str());
  auto fd2 = OpenLogFile(fresh);
  ASSERT_TRUE(fd2.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(*fd2);
  ::unlink(fresh.c_str());
}

TEST(LogTest, ValuesFromOutsideCannotForgeLinesOrDriveTheTerminal) {
  const std::string path = tempPath("tessavox-log-forge");
  ::unlink(path.c_str());
  auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  SetLogDestination(LogDestination::kFile, *fd);
  Logf("Now playing: {}", "Song\n2026/01/01 00:00:00 forged\r\x1b[2J\xc2\x9b");
  SetLogDestination(LogDestination::kStderr);
  const std::string text = readFile(path);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Now playing: Song\\n2026/01/01 )"
                       R"(00:00:00 forged\\r\\x1b\[2J\\u009b\n)")))
      << text;
  ::unlink(path.c_str());
}

TEST(LogTest, OpenLogFileFailureNamesThePath) {
  auto fd = OpenLogFile("/nonexistent-dir/x.log");
  ASSERT_FALSE(fd.has_value());
  EXPECT_NE(fd.error().Message().find("/nonexistent-dir/x.log"), std::string::npos);
}

// Lines from many threads arrive whole, each exactly once.
TEST(LogTest, ConcurrentLinesNeverInterleave) {
  const std::string path = tempPath("tessavox-log-concurrent");
  ::unlink(path.c_str());
  auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd.has_value());
  SetLogDestination(LogDestination::kFile, *fd);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) Logf("thread={} line={} {}", t, i, payload);
      });
    }
  }
  SetLogDestination(LogDestination::kStderr);
  std::istringstream in(readFile(path));
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread=(\d) line=(\d+) x{300})");
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  int total = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    ++seen[std::stoi(m[1])][std::stoi(m[2])];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (const auto& row : seen)
    for (int count : row) EXPECT_EQ(count, 1);
  ::unlink(path.c_str());
}

TEST(LogTest, CaptureSeesMessagesWithoutPrefix) {
  LogCapture capture;
  std::jthread writer([] { Logf("Receiver error: {}", Error("boom")); });
  EXPECT_TRUE(capture.WaitFor("Receiver error: boom", std::chrono::seconds(10)));
  writer.join();
  EXPECT_EQ(capture.Count("Receiver error"), 1);
  EXPECT_EQ(capture.Lines().back(), "Receiver error: boom");
}

}  // namespace
}  // namespace tessavox::base
