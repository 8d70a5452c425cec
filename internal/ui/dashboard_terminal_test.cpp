// The whole program in dashboard mode on a terminal that nobody reads: the
// sound, the server's commands and a stop by signal go on as if it were read.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/audio/device/testing/suites.h"
#include "pkg/base/testing/patience.h"
#include "pkg/task/chan.h"
#include "pkg/tessavox/config/testing/config_files.h"
#include "tools/trial-server/trial_server.h"

extern char** environ;

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kPatience;

// Before any sound thread or child exists: the player plays into the silent
// null backend, paced like a sound card.
[[maybe_unused]] ::testing::Environment* const kNoSoundSystem =
    ::testing::AddGlobalTestEnvironment(new device::testbeds::NoSoundSystem);

// The player on a pseudo-terminal of its own, which the test reads only when
// it says so.
class PlayerOnPty {
 public:
  explicit PlayerOnPty(std::vector<std::string> args) {
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&actions, slave_, fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("TERM=")) continue;
      env.emplace_back(*e);
    }
    env.emplace_back("TERM=xterm-256color");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pid_ > 0) pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~PlayerOnPty() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {pidFd_, slave_, master_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool Started() const { return pid_ > 0 && pidFd_ >= 0; }

  // Writes into the terminal's output, as the program would, until it takes
  // no more: from now on nothing the program writes can go out.
  std::size_t FillTerminal() {
    const int fd = ::open(fmt::format("/proc/self/fd/{}", slave_).c_str(),
                          O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    const std::string junk(4096, '.');
    std::size_t total = 0;
    for (ssize_t n; (n = ::write(fd, junk.data(), junk.size())) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
  }

  // Reads the terminal until its output holds `text`, within `patience`.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    char buf[4096];
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status when the program ends within `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    pollfd p{pidFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// The trial server's lines, for the test to wait on.
class ServerLines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    changed_.TrySend(0);
  }
  // Whether a line from index `from` on holds `text`, within `patience`.
  bool WaitFor(const std::string& text, std::size_t from, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (std::size_t i = from; i < lines_.size(); ++i) {
          if (lines_[i].find(text) != std::string::npos) return true;
        }
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      (void)changed_.RecvFor(std::chrono::ceil<std::chrono::milliseconds>(left));
    }
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  task::Chan<int> changed_{1};      // a line came
};

int countLines(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) {
    ++n;
  }
  return n;
}

TEST(DashboardTerminalTest, ATerminalNobodyReadsHoldsUpNothing) {
  ServerLines lines;
  trial::TrialConfig config;
  config.listen = "127.0.0.1:0";
  config.toneHz = 440;
  config.title = "First";
  config.artist = "Artist";
  config.onLine = [&](std::string_view line) { lines.Add(line); };
  auto server = trial::NewTrialServer(std::move(config));
  ASSERT_TRUE(server.has_value()) << server.error().Message();

  testing::TempDir dir;
  const std::string home = dir / "home";
  const std::string log = dir / "player.log";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("TESSAVOX_PLAYER_CONFIG", "", 1);
  PlayerOnPty player(
      {TESSAVOX_PLAYER_PATH, "--server", (*server)->Address(), "--log-file", log, "--name", "Den"});
  ASSERT_TRUE(player.Started());
  ASSERT_TRUE(lines.WaitFor("recv client/state", 0, kPatience));
  ASSERT_TRUE(player.ReadUntil("First", kPatience));  // the dashboard shows the title

  ASSERT_GT(player.FillTerminal(), 0U);
  // Metadata updates: each one reaches the dashboard while the terminal is
  // full, and the sound must not wait for it.
  for (int i = 1; i <= 3; ++i) {
    (*server)->SendText("server/state",
                        fmt::format(R"({{"metadata":{{"timestamp":0,"title":"Stuck {}"}}}})", i));
  }
  const std::size_t before = lines.Count();
  const auto commandSent = Clock::now();
  (*server)->SendText("server/command", R"({"player":{"command":"volume","volume":25}})");
  EXPECT_TRUE(lines.WaitFor(R"("volume":25)", before, 1s)) << "the volume command was not applied";
  const auto applied = Clock::now() - commandSent;

  // The sound goes on: meter lines keep coming, at the level of the new
  // volume (a tone at half scale, and the gain 0.125 of volume 25: -24 dB).
  const int metersBefore = countLines(testing::ReadFile(log), "METER");
  const auto countFrom = Clock::now();
  std::this_thread::sleep_for(3s);  // the span measured, nothing waited for
  const std::string logText = testing::ReadFile(log);
  const double seconds = std::chrono::duration<double>(Clock::now() - countFrom).count();
  EXPECT_GE(countLines(logText, "METER") - metersBefore, static_cast<int>(2 * seconds))
      << "fewer than 2 meter lines per second while the terminal was full";
  EXPECT_NE(logText.find("METER L=-24."), std::string::npos) << logText;
  EXPECT_LT(applied, 1s);

  // Read again, the terminal catches up with the latest screen.
  EXPECT_TRUE(player.ReadUntil("Stuck 3", kPatience));

  // Full once more, a stop by signal ends the program at once.
  ASSERT_GT(player.FillTerminal(), 0U);
  const auto stopAt = Clock::now();
  player.Signal(SIGTERM);
  const std::optional<int> status = player.WaitExit(kPatience);
  const auto took = Clock::now() - stopAt;
  ASSERT_TRUE(status.has_value()) << "the player did not end after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
}  // namespace tessavox
