// The tessavox-player program stopped with SIGSTOP while the server streams
// on: once it runs again, what piled up meanwhile is stale, and the sound
// comes back at once. A private PulseAudio's null sink is recorded.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/audio/device/testing/analysis.h"
#include "pkg/audio/device/testing/process.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/base/testing/patience.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using device::testbeds::Child;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.5;
constexpr auto kStall = 4s;
// From SIGCONT to sound.
constexpr double kBackWithinMs = 1000;

class PlayerStallTest : public device::testbeds::PulseSuite {};

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

TEST_F(PlayerStallTest, SoundIsBackAtOnceAfterSIGCONT) {
  auto home = device::testbeds::TempDir::New();
  ASSERT_TRUE(home) << home.error().Message();
  // The recorder first, so that it inherits no socket of the server's.
  auto recorder = server_->Record();
  ASSERT_TRUE(recorder) << recorder.error().Message();
  // Sample 0 was recorded before this: sound is placed no earlier than it
  // was heard.
  const Clock::time_point recording = Clock::now();

  trial::TrialConfig tc;
  tc.listen = "127.0.0.1:0";
  tc.toneHz = kToneHz;
  tc.amplitude = kAmplitude;
  auto trial = trial::NewTrialServer(tc);
  ASSERT_TRUE(trial) << trial.error().Message();

  device::testbeds::ChildOptions options;
  options.argv = {TESSAVOX_PLAYER_PATH, "--no-tui",   "--server",
                  (*trial)->Address(),  "--log-file", (*home)->File("player.log")};
  options.env = {{"HOME", (*home)->path()},
                 {"XDG_CONFIG_HOME", (*home)->File(".config")},
                 {"TESSAVOX_PLAYER_CONFIG", ""}};
  auto player = Child::Start(std::move(options));
  ASSERT_TRUE(player) << player.error().Message();
  ASSERT_TRUE((*player)->WaitForLine("Startup buffering complete", testing::kPatience));
  std::this_thread::sleep_for(1500ms);

  ASSERT_TRUE((*player)->Pause());
  const Clock::time_point stopped = Clock::now();
  std::this_thread::sleep_for(kStall);
  ASSERT_TRUE((*player)->Signal(SIGCONT));
  const Clock::time_point resumed = Clock::now();
  std::this_thread::sleep_for(3s);

  auto captured = (*recorder)->Finish();
  (void)(*player)->Stop(2s);
  ASSERT_TRUE(captured) << captured.error().Message();
  const std::string log = (*player)->CollectOutput();

  const std::vector<float> channel = captured->Channel(0);
  const std::span<const float> x(channel);
  const double totalMs = captured->seconds() * 1000;
  // Silences between sound before and sound after, quieter than a quarter
  // of the tone's RMS over 2 ms windows.
  std::vector<device::testbeds::Gap> inner;
  for (const auto& g : device::testbeds::FindGaps(x, kRate, kAmplitude / std::sqrt(2.0) / 4, 2)) {
    if (g.startMs > 0 && g.startMs + g.lengthMs < totalMs - 1) inner.push_back(g);
  }
  std::string gaps;
  for (const auto& g : inner) gaps += fmt::format(" {:.1f}+{:.1f}ms", g.startMs, g.lengthMs);
  const double stopAt = msBetween(recording, stopped);
  const double resumeAt = msBetween(recording, resumed);
  RecordProperty("gaps", gaps);
  // The stall's silence, and any the sink makes as it picks up again: what
  // begins between the stop and the bound after SIGCONT. The sound is back
  // where the last of them ends.
  double back = -1;
  for (const auto& g : inner) {
    if (g.startMs >= stopAt - 100 && g.startMs <= resumeAt + kBackWithinMs) {
      back = std::max(back, g.startMs + g.lengthMs);
    }
  }
  ASSERT_GT(back, stopAt + 1000) << "no silence while stopped, or no sound after it; gaps:" << gaps
                                 << "\n"
                                 << log;
  EXPECT_LE(back - resumeAt, kBackWithinMs)
      << "sound back " << back - resumeAt << " ms after SIGCONT; stopped at " << stopAt
      << " ms, resumed at " << resumeAt << " ms; gaps:" << gaps << "\n"
      << log;
  for (const auto& g : inner) {
    EXPECT_TRUE(g.startMs >= stopAt - 100 && g.startMs <= resumeAt + kBackWithinMs)
        << "a silence besides the stall's; gaps:" << gaps << "\n"
        << log;
  }
  const auto after = device::testbeds::AnalyzeTone(
      x.subspan(static_cast<std::size_t>(back * kRate / 1000)), kRate, kToneHz);
  EXPECT_TRUE(device::testbeds::IsSteadyTone(after, kToneHz, kAmplitude, 2.0)) << log;
}

}  // namespace
}  // namespace tessavox
