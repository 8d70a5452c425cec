// The player with real sound: a private PulseAudio whose default sink is a
// null sink, its monitor recorded with parec. The capability probe asks
// that server, and the player's own output plays into it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "pkg/audio/device/testing/analysis.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/protocol/testing/scripted_server.h"
#include "pkg/tessavox/player/player.h"
#include "pkg/tessavox/player/testing/player_testing.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using device::testbeds::PulseServer;
using Json = nlohmann::json;

// The capture is cut and analysed at kRate frames per second. kToneHz and kAmplitude set the trial
// server's tone and the levels the recording is checked against.
constexpr std::uint32_t kRate = 48000;
constexpr double kToneHz = 1000;
constexpr double kAmplitude = 0.5;

// Each test runs against the suite's private PulseAudio, reached as server_.
class PlayerSoundTest : public device::testbeds::PulseSuite {};

// For each case a player connects to a scripted server. The formats in its hello must match the
// case's rate and bits, and the log must hold the case's capability line exactly once, or no such
// line at all.
TEST_F(PlayerSoundTest, CapabilityProbeAsksTheSoundServer) {
  struct Case {
    std::string name{};
    std::string device{};
    std::int32_t maxRate = 0, maxBits = 0;
    bool handedIn = false;
    std::string line{};  // the capability line (its start); "" for none
    std::int32_t wantRate = 0, wantBits = 0;
  };
  // The probe cases expect the null sink's format. A failed probe and a handed-in output both
  // leave wantRate and wantBits at 0. The config case sets only maxRate, so the line reports
  // 0-bit.
  const Case cases[] = {
      // The null sink runs S32 at 48 kHz.
      {.name = "probe of the default device",
       .line = "Output capability cap: 48000 Hz / 32-bit (source: probe)",
       .wantRate = 48000,
       .wantBits = 32},
      {.name = "probe by the sink's description",
       .device = std::string(PulseServer::kSinkDescription),
       .line = "Output capability cap: 48000 Hz / 32-bit (source: probe)",
       .wantRate = 48000,
       .wantBits = 32},
      {.name = "probe error",
       .device = "no_such_sink",
       .line = "Output capability probe failed (query device info for \"no_such_sink\": "},
      {.name = "config caps, no probe",
       .maxRate = 96000,
       .line = "Output capability cap: 96000 Hz / 0-bit (source: config)",
       .wantRate = 96000},
      {.name = "handed-in output, no probe", .handedIn = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so the count of capability lines covers only this case's
    // player.
    base::LogCapture log;
    auto server = protocol::testing::ScriptedServer::Start();
    player::PlayerConfig config;
    config.ServerAddr = server->Addr();
    config.ClientID = "sound-test";
    config.AudioDevice = c.device;
    config.MaxSampleRate = c.maxRate;
    config.MaxBitDepth = c.maxBits;
    // A handed-in output takes the place of the player's own, so no capability line is expected.
    if (c.handedIn) config.Output = std::make_shared<testing::RecordingOutput>();
    auto player = player::NewPlayer(config);
    ASSERT_TRUE(player->Connect());
    // The player's hello is read from the accepted connection; it carries the formats the
    // capability allowed.
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Hello()["player@v1_support"]["supported_formats"],
              testing::HelloFormats(c.wantRate, c.wantBits));
    // A second capability line, or any line for a handed-in output, fails here.
    EXPECT_EQ(log.Count("Output capability"), c.line.empty() ? 0 : 1);
    if (!c.line.empty()) {
      // For the probe error only the start of the line is given, as the rest is the sound server's
      // own message.
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    EXPECT_TRUE(player->Close());
  }
}

// Where a capture falls silent: stretches quieter than a quarter of the
// tone's RMS over 2 ms windows.
std::vector<device::testbeds::Gap> silences(std::span<const float> x) {
  // A sine of peak 0.5 has an RMS of 0.5/√2 ≈ 0.354, so the threshold is about 0.088. The windows
  // are 2 ms, which is 96 frames at 48 kHz.
  return device::testbeds::FindGaps(x, kRate, kAmplitude / std::sqrt(2.0) / 4, 2);
}

// A FLAC tone plays through the sink while the trial server drops the player and comes back. The
// capture must show exactly one silence, of plausible length, with a steady tone on both sides of
// it.
TEST_F(PlayerSoundTest, ToneResumesAfterTheServerComesBack) {
  // The attempt returns an AssertionResult, so every failure carries its reason, and the other
  // errors where useful, to WithRetries.
  EXPECT_TRUE(output::testing::WithRetries([&]() -> ::testing::AssertionResult {
    trial::TrialConfig tc;
    tc.listen = "127.0.0.1:0";
    tc.codec = "flac";
    tc.toneHz = kToneHz;
    tc.amplitude = kAmplitude;
    // The server drops the player 5 s in and listens again 2 s later; the bounds on the silence
    // below are set from these two figures.
    tc.dropAfterS = 5;
    tc.restartAfterS = 2;
    // The recorder first: a child process inherits the listening socket
    // (it is not close-on-exec), and would keep the port listening while
    // the server is away.
    auto recorder = server_->Record();
    // A recorder failure returns before any server is started.
    if (!recorder) return ::testing::AssertionFailure() << recorder.error().Message();
    auto trial = trial::NewTrialServer(tc);
    if (!trial) return ::testing::AssertionFailure() << trial.error().Message();

    // Counts the buffers played after the loss; enough of them end the capture.
    std::atomic<bool> lost{false};
    std::atomic<int> afterLoss{0};
    const task::Signal heardAgain;
    task::Chan<player::PlayerState> states(64);
    task::Chan<std::string> errors(1024);
    player::PlayerConfig config;
    config.ServerAddr = (*trial)->Address();
    config.ClientID = "sound-test";
    config.BufferMs = 150;
    config.Reconnect.Enabled = true;
    // Any reconnecting state marks the loss. Every notification is also queued for the story check
    // below.
    config.OnStateChange = [&](const player::PlayerState& s) {
      if (s.State == "reconnecting") lost = true;
      (void)states.TrySend(player::PlayerState(s));
    };
    config.OnError = [&](const base::Error& e) { (void)errors.TrySend(std::string(e.Message())); };
    config.ProcessCallback = [&](std::span<std::int32_t>) {
      // The count starts at the first callback after the loss and never resets. So it includes
      // buffers played during the outage as well as after the return. 125 buffers for 2.5 s means
      // each callback covers 20 ms.
      if (lost && ++afterLoss == 125) heardAgain.Fire();  // 2.5 s
    };
    auto player = player::NewPlayer(config);
    if (auto st = player->Connect(); !st) {
      return ::testing::AssertionFailure() << st.error().Message();
    }
    // The recording is finished and the player closed whether or not the signal fired, so nothing
    // keeps playing into the next attempt.
    const bool resumed = heardAgain.WaitFor(30s);
    auto recording = (*recorder)->Finish();
    (void)player->Close();
    if (!resumed) return ::testing::AssertionFailure() << "playback never resumed";
    if (!recording) return ::testing::AssertionFailure() << recording.error().Message();

    // The connection's story: playing, lost, back, playing again.
    std::vector<std::string> story;
    while (auto s = states.TryRecv()) {
      // A '+' marks a connected state. Equal steps in a row collapse, so a state reported many
      // times counts once.
      const std::string step = fmt::format("{}{}", s->State, s->Connected ? "+" : "");
      if (story.empty() || story.back() != step) story.push_back(step);
    }
    // The stream may start before either connection's own notification.
    bool told = false;
    // Four stories are accepted. The opening is idle+ then playing+, or playing then playing+. The
    // return is reconnecting+ then playing+, or playing then playing+. A single reconnecting lies
    // between them and idle closes the story, e.g. idle+, playing+, reconnecting, reconnecting+,
    // playing+, idle.
    for (const auto& opening :
         {std::vector<std::string>{"idle+", "playing+"}, {"playing", "playing+"}}) {
      for (const auto& reopening :
           {std::vector<std::string>{"reconnecting+", "playing+"}, {"playing", "playing+"}}) {
        std::vector<std::string> want = opening;
        want.push_back("reconnecting");
        want.insert(want.end(), reopening.begin(), reopening.end());
        want.push_back("idle");
        told = told || story == want;
      }
    }
    if (!told) return ::testing::AssertionFailure() << "states " << ::testing::PrintToString(story);
    // Exactly one loss is required. Other errors do not fail the attempt by themselves; they are
    // appended to any failure below.
    int losses = 0;
    std::string others;  // reported with a failure, as they may explain it
    while (auto e = errors.TryRecv()) {
      if (*e == "server connection lost") {
        ++losses;
      } else {
        others += "; error: " + *e;
      }
    }
    if (losses != 1) {
      return ::testing::AssertionFailure() << losses << " lost connections" << others;
    }

    const std::vector<float> channel = recording->Channel(0);
    const std::span<const float> x(channel);
    std::vector<device::testbeds::Gap> inner;
    const double totalMs = recording->seconds() * 1000;
    // A silence that starts at the capture's start, or ends within 1 ms of its end, lies outside
    // playback; only those strictly inside count.
    for (const auto& g : silences(x)) {
      if (g.startMs > 0 && g.startMs + g.lengthMs < totalMs - 1) inner.push_back(g);
    }
    if (inner.size() != 1) {
      std::string all;
      for (const auto& g : inner) all += fmt::format(" {:.1f}+{:.1f}ms", g.startMs, g.lengthMs);
      return ::testing::AssertionFailure()
             << inner.size() << " silences inside the capture:" << all << others;
    }
    const device::testbeds::Gap gap = inner.front();
    // The server stays away 2 s; the attempts after 0.5, 1 and 2 s (each
    // ±20 %) and the new stream's buffering come on top.
    if (gap.lengthMs < 2000 || gap.lengthMs > 8000) {
      return ::testing::AssertionFailure() << "silence of " << gap.lengthMs << " ms" << others;
    }
    // Milliseconds to a frame index: 1000 ms is frame 48000.
    const auto at = [](double ms) { return static_cast<std::size_t>(ms * kRate / 1000); };
    // The tone is analysed from the capture's start up to the silence, and from the silence's end
    // to the capture's end.
    const auto before = device::testbeds::AnalyzeTone(x.first(at(gap.startMs)), kRate, kToneHz);
    const auto after =
        device::testbeds::AnalyzeTone(x.subspan(at(gap.startMs + gap.lengthMs)), kRate, kToneHz);
    RecordProperty("before", device::testbeds::Describe(before));
    RecordProperty("after", device::testbeds::Describe(after));
    // Each side must hold a steady tone at kToneHz and kAmplitude. The stretch before is allowed a
    // looser 4.5, the one after 2.0.
    if (auto steady = device::testbeds::IsSteadyTone(before, kToneHz, kAmplitude, 4.5); !steady) {
      return ::testing::AssertionFailure() << "before the loss: " << steady.message() << others;
    }
    if (auto steady = device::testbeds::IsSteadyTone(after, kToneHz, kAmplitude, 2.0); !steady) {
      return ::testing::AssertionFailure() << "after the return: " << steady.message() << others;
    }
    return ::testing::AssertionSuccess();
  }));
}

}  // namespace
}  // namespace tessavox
