#include "pkg/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/testing/log_capture.h"
#include "pkg/base/testing/patience.h"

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

// Lines are written in batches while they keep coming; none waits for a
// flush to be written, whether the writer was quiet or between batches.
TEST(LogTest, EveryLineIsWrittenWithoutAFlush) {
  const std::string path = tempPath("tessavox-log-unflushed");
  ::unlink(path.c_str());
  auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  SetLogDestination(LogDestination::kFile, *fd);
  auto waitFor = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (readFile(path).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  LogLine("after a quiet spell");
  EXPECT_TRUE(waitFor("after a quiet spell\n"));
  for (int i = 0; i < 5; ++i) Logf("between batches {}", i);
  EXPECT_TRUE(waitFor("between batches 4\n"));
  const std::string text = readFile(path);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(text.find(fmt::format("between batches {}\n", i)), std::string::npos) << i;
  }
  SetLogDestination(LogDestination::kStderr);
  ::unlink(path.c_str());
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

// A pipe of one page that nobody reads, as the logger's only destination.
class StuckPipe {
 public:
  StuckPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    EXPECT_EQ(::fcntl(writeEnd_, F_SETPIPE_SZ, 4096), 4096);
  }
  ~StuckPipe() { ::close(readEnd_); }
  // The logger takes the write end over and closes it when it is replaced.
  int TakeWriteEnd() { return std::exchange(writeEnd_, -1); }

  // Reads until the write end is closed, at most `timeout`.
  std::string ReadToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = readEnd_, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "the pipe was not closed in time";
        return out;
      }
      const ssize_t n = ::read(readEnd_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

constexpr int kFloodThreads = 8;
constexpr int kFloodLines = 1000;

// Logs kFloodLines lines from each of kFloodThreads threads at once; returns
// the longest that one call took.
std::chrono::nanoseconds flood() {
  const std::string payload(300, 'x');
  std::atomic<std::int64_t> slowestNs{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFloodLines; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Logf("thread={} line={} {}", t, i, payload);
        const std::int64_t took = (std::chrono::steady_clock::now() - start).count();
        std::int64_t seen = slowestNs.load();
        while (took > seen && !slowestNs.compare_exchange_weak(seen, took)) {
        }
      }
    });
  }
  threads.clear();
  return std::chrono::nanoseconds(slowestNs.load());
}

// Each line of the flood has either arrived whole, once, or been counted as
// dropped; some were dropped.
void expectEachFloodLineOnceOrCounted(const std::string& text) {
  std::istringstream in(text);
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread=(\d) line=(\d+) x{300})");
  const std::regex notice(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\d+) log lines dropped)");
  std::vector<std::vector<int>> seen(kFloodThreads, std::vector<int>(kFloodLines, 0));
  int arrived = 0;
  int dropped = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, notice)) {
      dropped += std::stoi(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    ++seen[std::stoi(m[1])][std::stoi(m[2])];
    ++arrived;
  }
  EXPECT_GT(dropped, 0) << "a pipe of one page cannot have taken them all";
  EXPECT_EQ(arrived + dropped, kFloodThreads * kFloodLines);
  for (const auto& row : seen) EXPECT_LE(*std::max_element(row.begin(), row.end()), 1);
}

// The pipe still stuck, a flush gives up at its bound; once the pipe is
// read, a flush writes the rest, and each line of the flood has either
// arrived whole, once, or been counted as dropped.
void expectFloodDrainedOnceRead(StuckPipe& pipe) {
  using namespace std::chrono_literals;
  const auto flushStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(FlushLog(flushStart + 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - flushStart, 200ms + 1s);

  std::string text;
  {
    std::jthread reader([&] { text = pipe.ReadToEnd(testing::kPatience); });
    ASSERT_TRUE(FlushLog(std::chrono::steady_clock::now() + testing::kPatience));
    SetLogDestination(LogDestination::kStderr);  // closes the pipe once written
  }
  expectEachFloodLineOnceOrCounted(text);
}

// Nobody reads the destination: every caller goes on at once.
TEST(LogTest, StuckDestinationHoldsNobodyUpAndCountsWhatItDropped) {
  using namespace std::chrono_literals;
  StuckPipe pipe;
  SetLogDestination(LogDestination::kFile, pipe.TakeWriteEnd());
  // A call that waited on the pipe would never have returned; the margin is
  // for a loaded machine under a sanitizer.
  EXPECT_LT(flood(), 250ms);

  expectFloodDrainedOnceRead(pipe);
}

int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = readFile(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name ? 1 : 0;
  }
  return n;
}

bool readableWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// The owner writes the lines on its thread in place of the logger's, which
// stands down until they are handed back: the first line after a quiet
// spell is due at once, those that follow at the next batch.
TEST(LogTest, AnOwnerWritesTheLinesInPlaceOfTheLoggersThread) {
  using namespace std::chrono_literals;
  const std::string path = tempPath("tessavox-log-owner");
  ::unlink(path.c_str());
  auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  ASSERT_TRUE(FlushLog(std::chrono::steady_clock::now() + testing::kPatience));
  {
    auto taken = LogWriting::Take();
    ASSERT_TRUE(taken.has_value()) << taken.error().Message();
    const std::unique_ptr<LogWriting> owner = std::move(*taken);
    EXPECT_EQ(threadsNamed("tv-log"), 0);
    EXPECT_FALSE(LogWriting::Take().has_value()) << "one owner at a time";
    // On the owner's thread the change writes what came before by itself.
    SetLogDestination(LogDestination::kFile, *fd);
    EXPECT_TRUE(readFile(path).empty());

    // Logged from elsewhere: due at once, and written only by the owner.
    std::jthread([] { LogLine("after a quiet spell"); }).join();
    ASSERT_TRUE(readableWithin(owner->Fd(), testing::kPatience));
    EXPECT_TRUE(readFile(path).empty());
    owner->WriteDue();
    EXPECT_NE(readFile(path).find("after a quiet spell\n"), std::string::npos);

    // While lines keep coming, the next batch is due at its interval.
    LogLine("in the next batch");
    EXPECT_FALSE(readableWithin(owner->Fd(), 0ms));
    ASSERT_TRUE(readableWithin(owner->Fd(), testing::kPatience));
    owner->WriteDue();
    EXPECT_NE(readFile(path).find("in the next batch\n"), std::string::npos);
    // A quiet batch ends the batching: the next line is due at once again.
    ASSERT_TRUE(readableWithin(owner->Fd(), testing::kPatience));
    owner->WriteDue();
    LogLine("after another quiet spell");
    EXPECT_TRUE(readableWithin(owner->Fd(), testing::kPatience));
  }
  // Handed back, without a last WriteDue: the logger's thread writes.
  EXPECT_EQ(threadsNamed("tv-log"), 1);
  LogLine("after the owner");
  EXPECT_TRUE(FlushLog(std::chrono::steady_clock::now() + testing::kPatience));
  const std::string text = readFile(path);
  EXPECT_NE(text.find("after another quiet spell\n"), std::string::npos);
  EXPECT_NE(text.find("after the owner\n"), std::string::npos);
  SetLogDestination(LogDestination::kStderr);
  ::unlink(path.c_str());
}

// An owner whose destination takes nothing is never held up: each batch
// returns at once, its own flush gives up at the bound, and the lines it
// could not write wait, within the queue's bound, for the next batch.
TEST(LogTest, AnOwnerNeverWaitsOnAStuckDestination) {
  using namespace std::chrono_literals;
  StuckPipe pipe;
  auto taken = LogWriting::Take();
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  std::unique_ptr<LogWriting> owner = std::move(*taken);
  SetLogDestination(LogDestination::kFile, pipe.TakeWriteEnd());
  std::chrono::nanoseconds slowestCall{};
  std::chrono::nanoseconds slowestBatch{};
  {
    std::atomic<bool> flooded{false};
    std::jthread logging([&] {
      slowestCall = flood();
      flooded = true;
    });
    while (!flooded) {
      if (!readableWithin(owner->Fd(), 10ms)) continue;
      const auto start = std::chrono::steady_clock::now();
      owner->WriteDue();
      slowestBatch = std::max(slowestBatch, std::chrono::steady_clock::now() - start);
    }
  }
  EXPECT_LT(slowestCall, 250ms);
  EXPECT_LT(slowestBatch, 250ms);
  // Its own flush writes as the pipe takes more.
  expectFloodDrainedOnceRead(pipe);
}

// Lines numbered in order; the file and its one older copy hold the newest
// of them without a gap, each under the cap.
TEST(LogTest, FileKeepsUnderItsCapWithOneOlderCopy) {
  const std::string path = tempPath("tessavox-log-rotate");
  const std::string older = path + ".1";
  ::unlink(path.c_str());
  ::unlink(older.c_str());
  { std::ofstream(older) << "a copy from an earlier run\n"; }
  constexpr std::int64_t kCap = 64 * 1024;
  SetLogFileCap(kCap);
  auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  SetLogDestination(LogDestination::kFile, *fd, path);
  constexpr int kLines = 20000;  // about 30 times the cap
  const std::string payload(60, 'y');
  std::int64_t largest = 0;
  for (int i = 0; i < kLines; ++i) {
    Logf("line={} {}", i, payload);
    if (i % 500 == 499) {
      // Paced, so that nothing is dropped and every line can be looked for.
      ASSERT_TRUE(FlushLog(std::chrono::steady_clock::now() + testing::kPatience));
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      largest = std::max<std::int64_t>(largest, ec ? 0 : static_cast<std::int64_t>(size));
    }
  }
  SetLogDestination(LogDestination::kStderr);
  SetLogFileCap(kDefaultLogFileCap);

  EXPECT_LE(largest, kCap);
  EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(path)), kCap);
  EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(older)), kCap);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<int> numbers;
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d line=(\d+) y{60})");
  for (const std::string& file : {older, path}) {
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << file << ": " << line;
      numbers.push_back(std::stoi(m[1]));
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines - 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "a gap at " << i;
  }
  // Whatever is kept fills more than the cap: only whole copies are given up.
  EXPECT_GT(static_cast<std::int64_t>(numbers.size() * (payload.size() + 26)), kCap);
  ::unlink(path.c_str());
  ::unlink(older.c_str());
}

}  // namespace
}  // namespace tessavox::base
