// The aplay sink with the real `aplay` program, writing through ALSA's file
// plugin (over its null sink) so that every byte can be checked.

#include "pkg/audio/output/aplay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/task/task.h"

namespace tessavox::output {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 20s;  // far beyond any correct wait, also under sanitizers

// Gives another thread time to reach its wait, so that the wake-up path is the
// one exercised; each test's outcome is the same if it has not blocked yet.
void letOthersBlock() { std::this_thread::sleep_for(50ms); }

// The running `aplay` children of this process.
std::vector<pid_t> aplayChildren() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid;
    while (children >> pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::string state;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string skip;
      stat >> skip >> skip >> state;
      if (comm >> name && name == "aplay" && state != "Z") pids.push_back(pid);
    }
  }
  return pids;
}

// The running children of this process, whatever their name.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    pid_t pid;
    while (list >> pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string skip, state;
      stat >> skip >> skip >> state;
      if (state != "Z") pids.push_back(pid);
    }
  }
  return pids;
}

std::vector<int32_t> ramp(std::size_t n, int32_t first = 1) {
  std::vector<int32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = ((first + static_cast<int32_t>(i)) % 30000 + 1) << 8;
  return v;
}

class AplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("aplay_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path capture() const { return dir_ / "capture.raw"; }
  // What the file device has written; a failure, and nothing, when unreadable.
  std::vector<std::byte> captured() const {
    auto bytes = device::testbeds::ReadFile(capture());
    EXPECT_TRUE(bytes) << bytes.error().Message();
    return bytes ? std::move(*bytes) : std::vector<std::byte>{};
  }
  // ALSA's file plugin over its null sink: every byte lands in the file.
  std::string fileDevice() const { return "file:FILE=" + capture().string() + ",FORMAT=raw"; }

  std::filesystem::path dir_;
};

TEST(AplayArgsTest, FormatArgAndCommandLine) {
  struct Case {
    int32_t bitDepth;
    const char* want;
  };
  for (const Case c : {Case{16, "S16_LE"}, {24, "S24_3LE"}, {32, "S32_LE"}}) {
    auto arg = aplayFormatArg(c.bitDepth);
    ASSERT_TRUE(arg);
    EXPECT_EQ(*arg, c.want);
  }
  for (const int32_t depth : {8, 0, 20}) {
    auto arg = aplayFormatArg(depth);
    ASSERT_FALSE(arg);
    EXPECT_EQ(arg.error().Message(),
              "unsupported bit depth: " + std::to_string(depth) + " (supported: 16, 24, 32)");
  }
  EXPECT_THAT(aplayArgs("S16_LE", 48000, 2, ""),
              ElementsAre("-f", "S16_LE", "-c", "2", "-r", "48000", "-t", "raw", "-q"));
  EXPECT_THAT(
      aplayArgs("S24_3LE", 44100, 1, "hw:0,0"),
      ElementsAre("-f", "S24_3LE", "-c", "1", "-r", "44100", "-t", "raw", "-q", "-D", "hw:0,0"));
  // Passed on unchanged, as one argument each, with no shell in between.
  EXPECT_THAT(
      aplayArgs("S32_LE", 96000, 6, "a b;$(x)"),
      ElementsAre("-f", "S32_LE", "-c", "6", "-r", "96000", "-t", "raw", "-q", "-D", "a b;$(x)"));
}

TEST_F(AplayTest, BytesReachTheDeviceExactly) {
  struct Case {
    int32_t bitDepth;
    int32_t volume;
    bool muted;
  };
  for (const Case c : {Case{16, 100, false}, {24, 50, false}, {32, 100, false}, {16, 80, true}}) {
    SCOPED_TRACE(c.bitDepth);
    base::LogCapture log;
    Aplay sink(fileDevice());
    ASSERT_TRUE(sink.Open(48000, 2, c.bitDepth));
    EXPECT_TRUE(log.Contains(
        fmt::format("Audio output initialized: device=\"{}\" 48000Hz/2ch/{}-bit (aplay subprocess, "
                    "format={})",
                    fileDevice(), c.bitDepth, *aplayFormatArg(c.bitDepth))));
    sink.SetVolume(c.volume);
    sink.SetMuted(c.muted);
    std::vector<std::byte> want;
    for (int k = 0; k < 20; ++k) {
      const std::vector<int32_t> buffer = ramp(960, k * 960);
      ASSERT_TRUE(sink.Write(buffer));
      auto bytes = convertSamplesToBytes(applyVolume(buffer, c.volume, c.muted), c.bitDepth);
      want.insert(want.end(), bytes->begin(), bytes->end());
    }
    ASSERT_TRUE(sink.Close());
    EXPECT_TRUE(aplayChildren().empty()) << "Close returns once the child has exited";
    const std::vector<std::byte> got = captured();
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    // aplay pads the last period with silence.
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(want.size()), got.end(),
                            [](std::byte b) { return b == std::byte{0}; }));
  }
}

TEST_F(AplayTest, SameFormatReusesTheChildAnotherFormatReplacesIt) {
  base::LogCapture log;
  Aplay sink(fileDevice());
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  const std::vector<pid_t> first = aplayChildren();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  EXPECT_TRUE(log.Contains("aplay output already initialized with same format, reusing process"));
  EXPECT_EQ(aplayChildren(), first);

  ASSERT_TRUE(sink.Write(ramp(960)));
  ASSERT_TRUE(sink.Open(44100, 1, 24));
  const std::vector<pid_t> second = aplayChildren();
  ASSERT_EQ(second.size(), 1u) << "the old child was waited for before the new one started";
  EXPECT_NE(second, first);
  EXPECT_FALSE(log.Contains("aplay process exited")) << "the old child ended normally";
  EXPECT_TRUE(log.Contains("44100Hz/1ch/24-bit (aplay subprocess, format=S24_3LE)"));
  ASSERT_TRUE(sink.Close());
}

TEST_F(AplayTest, UnknownDeviceIsReportedAndTheNextWriteFails) {
  base::LogCapture log;
  Aplay sink("no_such_pcm_device");
  ASSERT_TRUE(sink.Open(48000, 2, 16)) << "the name is passed on with no check";
  ASSERT_TRUE(log.WaitFor("aplay: ", kWait)) << "aplay's own report reaches the log";
  // Replacing a child that exited with an error only logs it.
  ASSERT_TRUE(sink.Open(48000, 2, 24));
  EXPECT_TRUE(log.Contains("aplay process exited: exit status 1"));

  // More than the pipe holds: the write can only end when the child is gone.
  const std::vector<int32_t> second(96000, 256);
  auto written = sink.Write(second);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().Message(),
              StartsWith("aplay stdin write failed (process likely exited): "));
  ASSERT_NE(written.error().Cause(), nullptr);
  // The next Write starts a new child, which cannot open the device either;
  // after that, no new child and no error until a second has passed.
  written = sink.Write(second);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().Message(),
              StartsWith("aplay stdin write failed (process likely exited): "));
  EXPECT_TRUE(sink.Write(second));
  EXPECT_EQ(log.Count("aplay process lost, restarted: "), 1);
  EXPECT_TRUE(sink.Close());
}

TEST_F(AplayTest, WriteAfterTheChildExitedThenReopenSameFormat) {
  base::LogCapture log;
  Aplay sink(fileDevice());
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  const std::vector<pid_t> child = aplayChildren();
  ASSERT_EQ(child.size(), 1u);
  ASSERT_EQ(::kill(child[0], SIGTERM), 0);

  const std::vector<int32_t> samples(96000, 256);
  auto written = sink.Write(samples);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().Message(),
              StartsWith("aplay stdin write failed (process likely exited): "));
  // The next Write starts a new child of the same format.
  EXPECT_TRUE(sink.Write(ramp(960)));
  EXPECT_TRUE(log.Contains("aplay process lost, restarted: device="));
  const std::vector<pid_t> replaced = aplayChildren();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced[0], child[0]);
  EXPECT_TRUE(sink.Close());

  // Open starts a new child even for the same format after a loss.
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  ASSERT_EQ(aplayChildren().size(), 1u);
  ASSERT_EQ(::kill(aplayChildren()[0], SIGTERM), 0);
  ASSERT_FALSE(sink.Write(samples));
  base::LogCapture reopenLog;
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  EXPECT_FALSE(reopenLog.Contains("reusing process")) << "a new child even for the same format";
  EXPECT_TRUE(sink.Write(ramp(960)));
  EXPECT_TRUE(sink.Close());
}

TEST_F(AplayTest, AKilledChildIsReplacedWithinTwoSecondsLoggingOncePerAttempt) {
  base::LogCapture log;
  Aplay sink(fileDevice());
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  testing::ToneFeeder feeder(sink, 48000, 2);
  ASSERT_TRUE(feeder.WaitForWrites(10, kWait));
  const std::vector<pid_t> child = aplayChildren();
  ASSERT_EQ(child.size(), 1u);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child[0], SIGKILL), 0);
  ASSERT_TRUE(log.WaitFor("aplay process lost, restarted: ", kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
  ASSERT_TRUE(feeder.WaitForWrites(30, kWait));
  feeder.Stop();
  EXPECT_LE(feeder.Errors().size(), 1u) << "the Write that met the death";
  int lines = 0;
  for (const std::string& line : log.Lines()) {
    lines += line.starts_with("METER") || line.starts_with("Audio output initialized") ? 0 : 1;
  }
  EXPECT_LE(lines, 2) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(sink.Close());
  // The new child played the tone into a capture of its own.
  const std::vector<std::byte> played = captured();
  EXPECT_GE(played.size(), 20u * 3840) << "the writes after the restart";
  EXPECT_TRUE(
      std::any_of(played.begin(), played.end(), [](std::byte b) { return b != std::byte{0}; }));
}

// Entries of a /proc directory, as names.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

long virtualBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  statm >> size;
  return size * ::sysconf(_SC_PAGESIZE);
}

TEST_F(AplayTest, RepeatedDeathsLeaveNoThreadsOrMemoryBehind) {
  // A stand-in aplay that exits at once.
  const std::filesystem::path fake = dir_ / "aplay";
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_.string() + ":" + path).c_str(), 1);
  Aplay sink("");
  const auto die = [&] {
    ASSERT_TRUE(sink.Open(48000, 2, 16));
    // Writes succeed until the pipe is full or the child is seen gone.
    const std::vector<int32_t> samples = ramp(960);
    base::Status written;
    for (int i = 0; i < 1000 && written; ++i) written = sink.Write(samples);
    ASSERT_FALSE(written);
    ASSERT_THAT(written.error().Message(),
                StartsWith("aplay stdin write failed (process likely exited): "));
  };
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(die());
  const std::size_t threads = entries("/proc/self/task").size();
  const long vm = virtualBytes();
  for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(die());
  ::setenv("PATH", path.c_str(), 1);
  // How many reapers are still waiting for their child, or are on their way
  // out, depends on how soon a loaded machine runs them; what must hold is
  // that each ends with its child, so that none is left once they have run.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (entries("/proc/self/task").size() > threads &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(entries("/proc/self/task").size(), threads);
  // Close joins the ended reapers, which unmaps their stacks.
  EXPECT_TRUE(sink.Close());
  EXPECT_LE(virtualBytes(), vm + (24 << 20));
}

TEST_F(AplayTest, TheChildGetsOnlyItsStandardStreams) {
  // Sockets opened without close-on-exec, as a library may: listening,
  // connected and accepted.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  // A stand-in aplay that opens nothing of its own (the real one opens its
  // configuration and its PCM): what it holds, it inherited.
  const std::filesystem::path fake = dir_ / "aplay";
  std::ofstream(fake) << "#!/bin/sh\nexec cat >/dev/null\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_.string() + ":" + path).c_str(), 1);
  Aplay sink("");
  const base::Status opened = sink.Open(48000, 2, 16);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(opened);
  // More than the pipe holds: the stand-in runs and reads.
  ASSERT_TRUE(sink.Write(std::vector<int32_t>(96000, 256)));
  const std::vector<pid_t> child = children();
  ASSERT_EQ(child.size(), 1u);
  const std::filesystem::path fds = "/proc/" + std::to_string(child[0]) + "/fd";
  std::string targets;
  for (const std::string& fd : entries(fds)) {
    std::error_code ec;
    targets += fd + " -> " + std::filesystem::read_symlink(fds / fd, ec).string() + "\n";
  }
  EXPECT_THAT(entries(fds), ElementsAre("0", "1", "2")) << targets;
  EXPECT_THAT(std::filesystem::read_symlink(fds / "0").string(), StartsWith("pipe:"));
  EXPECT_EQ(std::filesystem::read_symlink(fds / "1"), "/dev/null");
  EXPECT_THAT(std::filesystem::read_symlink(fds / "2").string(), StartsWith("pipe:"));
  EXPECT_TRUE(sink.Close());
  for (int fd : {accepted, client, listener}) ::close(fd);
}

TEST_F(AplayTest, MissingProgram) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir_.c_str(), 1);
  Aplay sink("");
  auto opened = sink.Open(48000, 2, 16);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Message(), StartsWith("failed to start aplay: "));
  EXPECT_FALSE(sink.Write(ramp(4)));
}

TEST_F(AplayTest, EmptyNameUsesAplaysDefault) {
  base::LogCapture log;
  Aplay sink("");
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  EXPECT_TRUE(log.Contains(
      "Audio output initialized: device=\"(aplay default)\" 48000Hz/2ch/16-bit (aplay subprocess, "
      "format=S16_LE)"));
  (void)sink.Close();
}

TEST_F(AplayTest, OverlappingWritesNeverMixTheirBytes) {
  Aplay sink(fileDevice());
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  constexpr int kBuffers = 30;
  constexpr std::size_t kSamples = 4000;  // not a whole number of pipe pages
  {
    task::Group writers;
    for (const int32_t sign : {1, -1}) {
      writers.Go([&, sign] {
        for (int k = 0; k < kBuffers; ++k) {
          std::vector<int32_t> buffer = ramp(kSamples, k * static_cast<int32_t>(kSamples));
          for (int32_t& s : buffer) s *= sign;
          EXPECT_TRUE(sink.Write(buffer));
        }
      });
    }
  }
  ASSERT_TRUE(sink.Close());
  const std::vector<std::byte> got = captured();
  ASSERT_GE(got.size(), 2 * kBuffers * kSamples * 2);
  int next[2] = {0, 0};
  for (std::size_t chunk = 0; chunk < 2 * kBuffers; ++chunk) {
    const auto first = static_cast<std::ptrdiff_t>(chunk * kSamples * 2);
    const std::vector<std::byte> bytes(
        got.begin() + first, got.begin() + first + static_cast<std::ptrdiff_t>(kSamples * 2));
    const bool negative = (static_cast<uint8_t>(bytes[1]) & 0x80) != 0;
    std::vector<int32_t> want = ramp(kSamples, next[negative] * static_cast<int32_t>(kSamples));
    if (negative) {
      for (int32_t& s : want) s = -s;
    }
    ++next[negative];
    ASSERT_EQ(bytes, *convertSamplesToBytes(want, 16)) << "chunk " << chunk;
  }
}

TEST_F(AplayTest, CloseEndsAWriteBlockedOnAFullPipe) {
  base::LogCapture log;
  Aplay sink(fileDevice());
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  const std::vector<pid_t> child = aplayChildren();
  ASSERT_EQ(child.size(), 1u);
  ASSERT_EQ(::kill(child[0], SIGSTOP), 0);  // it stops reading: the pipe fills

  base::Status blocked;
  task::Task writer([&] { blocked = sink.Write(std::vector<int32_t>(96000, 256)); });
  letOthersBlock();
  // A full pipe holds up neither the volume nor the mute flag.
  sink.SetVolume(30);
  sink.SetMuted(true);

  base::Status closed;
  task::Task closer([&] { closed = sink.Close(); });
  letOthersBlock();
  ASSERT_EQ(::kill(child[0], SIGCONT), 0);  // now it sees the end of its input
  closer.Join();
  writer.Join();
  EXPECT_TRUE(closed);
  ASSERT_FALSE(blocked) << "the blocked write ends when Close closes the pipe";
  EXPECT_THAT(blocked.error().Message(),
              StartsWith("aplay stdin write failed (process likely exited): "));
  EXPECT_TRUE(aplayChildren().empty());
  EXPECT_FALSE(sink.Write(ramp(4)));
}

TEST_F(AplayTest, OpenWithAnotherFormatDuringABlockedWrite) {
  Aplay sink(fileDevice());
  ASSERT_TRUE(sink.Open(48000, 2, 16));
  const std::vector<pid_t> oldChild = aplayChildren();
  ASSERT_EQ(oldChild.size(), 1u);
  ASSERT_EQ(::kill(oldChild[0], SIGSTOP), 0);

  base::Status blocked;
  task::Task writer([&] { blocked = sink.Write(std::vector<int32_t>(96000, 256)); });
  letOthersBlock();
  base::Status opened;
  task::Task opener([&] { opened = sink.Open(44100, 2, 16); });
  letOthersBlock();
  ASSERT_EQ(::kill(oldChild[0], SIGCONT), 0);
  opener.Join();
  writer.Join();
  ASSERT_TRUE(opened);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(),
              StartsWith("aplay stdin write failed (process likely exited): "));
  // The failed write changed nothing: the new child plays on.
  EXPECT_TRUE(sink.Write(ramp(960)));
  EXPECT_EQ(aplayChildren().size(), 1u);
  EXPECT_TRUE(sink.Close());
}

}  // namespace
}  // namespace tessavox::output
