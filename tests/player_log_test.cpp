// The tessavox-player program run as a service whose standard output nobody
// reads (a full pipe, a stalled journal): the sound goes on and a signal
// still stops it in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/audio/device/testing/process.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/base/testing/patience.h"
#include "pkg/task/signal.h"
#include "pkg/tessavox/config/testing/config_files.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using device::testbeds::Child;
using testing::kPatience;
using testing::TempDir;

// Before any sound thread or child exists: the player plays into the silent
// null backend, and the dump shows what it played.
[[maybe_unused]] ::testing::Environment* const kNoSoundSystem =
    ::testing::AddGlobalTestEnvironment(new device::testbeds::NoSoundSystem);

// How long the player runs behind the stuck pipe: long enough to fill the
// logger's queue many times over (the stall used to stop the sound after
// about 5 s), short enough for CI.
constexpr auto kStuckFor = 20s;

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The longest run of zero bytes in `bytes`: silence where the sound stopped.
std::size_t longestSilence(const std::string& bytes) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char b : bytes) {
    run = b == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(PlayerLogTest, StdoutThatNobodyReadsStopsNeitherTheSoundNorTheSignals) {
  trial::TrialConfig trialConfig;
  trialConfig.listen = "127.0.0.1:0";
  trialConfig.title = "Test tone";
  auto trial = trial::NewTrialServer(std::move(trialConfig));
  ASSERT_TRUE(trial.has_value()) << trial.error().Message();

  TempDir dir;
  const std::string home = dir / "home";
  std::filesystem::create_directories(home);
  const std::string dump = dir / "played.raw";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);

  device::testbeds::ChildOptions options;
  options.argv = {TESSAVOX_PLAYER_PATH, "--no-tui",   "--server",
                  (*trial)->Address(),  "--log-file", dir / "player.log"};
  options.env = {{"HOME", home},
                 {"XDG_CONFIG_HOME", home + "/.config"},
                 {"TESSAVOX_PLAYER_CONFIG", ""},
                 {"TESSAVOX_DEBUG_DUMP_PCM", dump}};
  // Standard output and error into the pipe, whose read end stays open and
  // is never read.
  options.stdoutPath = fmt::format("/proc/self/fd/{}", fds[1]);
  auto started = Child::Start(std::move(options));
  ::close(fds[1]);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  std::unique_ptr<Child> player = std::move(*started);

  const task::Signal never;
  const auto playing = Clock::now() + kPatience;
  while (sizeOf(dump) == 0 && Clock::now() < playing) (void)never.WaitFor(50ms);
  ASSERT_GT(sizeOf(dump), 0u) << "the player never played";

  // The device takes its samples at its own pace, sound or silence; the
  // stream's tone has no silence of its own.
  const std::uintmax_t from = sizeOf(dump);
  const auto start = Clock::now();
  (void)never.WaitFor(kStuckFor);
  const std::uintmax_t to = sizeOf(dump);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_GT(to, from);
  const double bytesPerSecond = static_cast<double>(to - from) / seconds;
  const std::string played = testing::ReadFile(dump).substr(from, to - from);
  // A stalled player falls silent for good; a loaded machine may drop out
  // for a moment.
  EXPECT_LT(static_cast<double>(longestSilence(played)), 3 * bytesPerSecond)
      << "seconds of silence while the pipe was stuck";

  const auto stopping = Clock::now();
  ASSERT_TRUE(player->Signal(SIGTERM));
  const base::Result<int> status = player->Wait(kPatience);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(Clock::now() - stopping, 2s);
  ::close(fds[0]);
}

}  // namespace
}  // namespace tessavox
