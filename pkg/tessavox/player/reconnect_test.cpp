// Reconnection: backoff with jitter, the attempt limit, rediscovery, Close
// at each of its waits, a real server that drops the connection and comes
// back, and the one task that plays and reconnects.

#include "pkg/tessavox/player/reconnect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/protocol/testing/scripted_server.h"
#include "pkg/protocol/testing/thread_census.h"
#include "pkg/tessavox/player/player.h"
#include "pkg/tessavox/player/testing/player_testing.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox::player {
namespace {

using namespace std::chrono_literals;
using protocol::testing::ScriptedServer;
using std::chrono::nanoseconds;
using testing::kPatience;
using testing::Observed;
using testing::RecordingOutput;
using testing::State;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kQuiet = 300ms;

PlayerConfig configFor(const std::string& addr, ReconnectConfig reconnect) {
  PlayerConfig c;
  c.ServerAddr = addr;
  c.ClientID = "reconnect-test";
  c.BufferMs = 20;
  c.Output = std::make_shared<RecordingOutput>();
  c.Reconnect = std::move(reconnect);
  c.Reconnect.Enabled = true;
  return c;
}

// A duration as FormatDuration writes it ("512.3456ms", "1.02s", "1m0s").
std::optional<nanoseconds> parseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    double ns;
  };
  // Longer names first, so that "ms" is not taken for "m".
  constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
                             {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},      {"h", 3600e9}};
  double total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    const double value = std::stod(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (!unit) return std::nullopt;
    total += value * unit->ns;
    text.remove_prefix(unit->name.size());
  }
  return nanoseconds(std::llround(total));
}

// The waits that the "Reconnect attempt N in X" lines announced, in order.
std::vector<nanoseconds> announcedWaits(const base::LogCapture& log) {
  std::vector<nanoseconds> waits;
  for (const std::string& line : log.Lines()) {
    const std::string prefix = fmt::format("Reconnect attempt {} in ", waits.size() + 1);
    if (!line.starts_with(prefix)) continue;
    auto wait = parseDuration(std::string_view(line).substr(prefix.size()));
    EXPECT_TRUE(wait) << line;
    waits.push_back(wait.value_or(nanoseconds::zero()));
  }
  return waits;
}

::testing::AssertionResult within20Percent(nanoseconds wait, nanoseconds base) {
  if (wait >= base * 8 / 10 && wait < base * 12 / 10) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << base::FormatDuration(wait) << " is not within 20% of " << base::FormatDuration(base);
}

TEST(ReconnectTest, JitterStaysWithinItsFactor) {
  std::mt19937_64 source(7);
  EXPECT_EQ(jitter(0ns, 0.2, source), 0ns);
  EXPECT_EQ(jitter(-5s, 0.2, source), -5s);
  EXPECT_EQ(jitter(1s, 0, source), 1s);

  nanoseconds lo = nanoseconds::max(), hi = nanoseconds::min();
  double sum = 0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const nanoseconds d = jitter(1s, kReconnectJitter, source);
    ASSERT_GE(d, 800ms);
    ASSERT_LT(d, 1200ms);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    sum += static_cast<double>(d.count());
  }
  // Spread over the whole range, centred on the delay.
  EXPECT_LT(lo, 805ms);
  EXPECT_GT(hi, 1195ms);
  EXPECT_NEAR(sum / kDraws / 1e9, 1.0, 0.01);

  // Seeded: the same seed gives the same waits, another seed others.
  std::mt19937_64 a(42), b(42), c(43);
  const nanoseconds first = jitter(1s, 0.2, a);
  EXPECT_EQ(first, jitter(1s, 0.2, b));
  EXPECT_NE(first, jitter(1s, 0.2, c));

  // Beyond the range of a duration it saturates.
  EXPECT_EQ(jitter(nanoseconds::max(), 10, a), nanoseconds::max());
}

TEST(ReconnectTest, BaseDelayGrowsToItsCeiling) {
  // The defaults: 0.5, 1, 2, 4, 8, 16, then 30 s from the seventh attempt on.
  std::vector<nanoseconds> bases{500ms};
  while (bases.size() < 9) bases.push_back(nextDelay(bases.back(), 2.0, 30s));
  EXPECT_EQ(bases, (std::vector<nanoseconds>{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));

  struct Case {
    nanoseconds delay;
    double multiplier;
    nanoseconds max, want;
  };
  for (const Case& c :
       {Case{10ms, 2.5, 1s, 25ms}, Case{25ms, 2.5, 1s, 62500us},
        // cut toward zero: 4.5 ns and 1.5 ns
        Case{3ns, 1.5, 1s, 4ns}, Case{1ns, 1.5, 1s, 1ns}, Case{900ms, 1.5, 1s, 1s},
        Case{20s, std::numeric_limits<double>::quiet_NaN(), 30s, 30s},
        Case{nanoseconds::max() / 2, 4.0, nanoseconds::max(), nanoseconds::max()}}) {
    SCOPED_TRACE(::testing::Message() << c.delay.count() << "ns x" << c.multiplier);
    EXPECT_EQ(nextDelay(c.delay, c.multiplier, c.max), c.want);
  }
}

// Notifications and error reports with the moment each was made, on the
// player's task.
struct Timed {
  std::mutex mu;
  std::vector<std::pair<PlayerState, SteadyClock::time_point>> states;
  std::vector<std::pair<std::string, SteadyClock::time_point>> errors;
  task::Chan<std::string> errorQueue{64};

  void Attach(PlayerConfig& c) {
    c.OnStateChange = [this](const PlayerState& s) {
      std::lock_guard lock(mu);
      states.emplace_back(s, SteadyClock::now());
    };
    c.OnError = [this](const base::Error& e) {
      {
        std::lock_guard lock(mu);
        errors.emplace_back(e.Message(), SteadyClock::now());
      }
      (void)errorQueue.TrySend(std::string(e.Message()));
    };
  }
};

TEST(ReconnectTest, GivesUpAfterMaxAttempts) {
  struct Case {
    std::string name;
    ReconnectConfig reconnect;
    std::vector<nanoseconds> bases;
  };
  const Case cases[] = {
      {"defaults", {.MaxAttempts = 3}, {500ms, 1s, 2s}},
      {"to the ceiling",
       {.InitialDelay = 10ms, .MaxDelay = 100ms, .Multiplier = 2.5, .MaxAttempts = 6},
       {10ms, 25ms, 62500us, 100ms, 100ms, 100ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    auto server = ScriptedServer::Start();
    const std::string addr = server->Addr();
    Timed timed;
    PlayerConfig config = configFor(addr, c.reconnect);
    timed.Attach(config);
    auto player = NewPlayer(config);
    ASSERT_TRUE(player->Connect());
    ASSERT_TRUE(server->Accept());

    // Gone for good: every attempt is refused.
    server.reset();
    EXPECT_EQ(timed.errorQueue.RecvFor(kPatience), "server connection lost");
    const std::string gaveUp = fmt::format("reconnect: gave up after {} attempts", c.bases.size());
    ASSERT_EQ(timed.errorQueue.RecvFor(kPatience + 2 * std::chrono::seconds(c.bases.size())),
              gaveUp);

    const std::vector<nanoseconds> waits = announcedWaits(log);
    ASSERT_EQ(waits.size(), c.bases.size());
    nanoseconds total{0};
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_TRUE(within20Percent(waits[i], c.bases[i])) << "attempt " << i + 1;
      total += waits[i];
      EXPECT_EQ(log.Count(fmt::format("Reconnect attempt {} to {} failed: ", i + 1, addr)), 1);
    }
    EXPECT_EQ(log.Count(" failed: "), static_cast<int>(c.bases.size()));
    EXPECT_FALSE(log.Contains(fmt::format("Reconnect attempt {} in", c.bases.size() + 1)));

    {
      std::lock_guard lock(timed.mu);
      ASSERT_EQ(timed.states.size(), 2u);  // connected, then reconnecting
      EXPECT_EQ(timed.states[1].first, State("reconnecting", 100, false, false));
      // Every announced wait was waited for, between the loss and giving up.
      const nanoseconds took = timed.errors.back().second - timed.states[1].second;
      EXPECT_GE(took, total);
      EXPECT_LT(took, total + 10s);
    }
    EXPECT_EQ(player->Status(), State("reconnecting", 100, false, false));
    EXPECT_TRUE(player->Close());
  }
}

TEST(ReconnectTest, CloseWhileWatchingIsNoLoss) {
  base::LogCapture log;
  auto server = ScriptedServer::Start();
  Observed seen;
  PlayerConfig config = configFor(server->Addr(), {.InitialDelay = 10ms});
  seen.Attach(config);
  auto player = NewPlayer(config);
  ASSERT_TRUE(player->Connect());
  ASSERT_TRUE(server->Accept());
  EXPECT_EQ(seen.NextState(), State("idle", 100, false, true));

  EXPECT_TRUE(player->Close());
  EXPECT_EQ(seen.NextState(), State("idle", 100, false, false));
  player.reset();  // joins the playback task
  EXPECT_FALSE(seen.NextState(0s));
  EXPECT_FALSE(log.Contains("Reconnect"));
  EXPECT_EQ(server->Accepted(), 1);
  EXPECT_FALSE(seen.NextError(0s));
}

TEST(ReconnectTest, CloseEndsABackoffWaitAtOnce) {
  base::LogCapture log;
  auto server = ScriptedServer::Start();
  Observed seen;
  PlayerConfig config = configFor(server->Addr(), {.InitialDelay = 20s});
  seen.Attach(config);
  auto player = NewPlayer(config);
  ASSERT_TRUE(player->Connect());
  auto conn = server->Accept();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(seen.NextState());

  conn->Kill();
  EXPECT_EQ(seen.NextState(), State("reconnecting", 100, false, false));
  ASSERT_TRUE(log.WaitFor("Reconnect attempt 1 in ", kPatience));
  const auto closing = SteadyClock::now();
  EXPECT_TRUE(player->Close());
  player.reset();
  // The wait was at least 16 s long.
  EXPECT_LT(SteadyClock::now() - closing, 8s);

  EXPECT_EQ(seen.NextState(), State("idle", 100, false, false));
  EXPECT_FALSE(seen.NextState(0s));
  EXPECT_EQ(seen.NextError(0s), "server connection lost");
  EXPECT_FALSE(seen.NextError(0s));
  EXPECT_EQ(log.Count("Reconnect"), 1);
  EXPECT_EQ(server->Accepted(), 1);
}

TEST(ReconnectTest, RediscoverAnswersServeOneAttemptEach) {
  base::LogCapture log;
  auto first = ScriptedServer::Start();
  auto second = ScriptedServer::Start();
  const std::string configured = first->Addr();
  const std::string dead = testing::DeadAddr();

  std::mutex mu;
  std::deque<base::Result<std::string>> answers = {base::Fail("no servers found"), std::string(),
                                                   dead, second->Addr(), std::string()};
  int calls = 0;
  bool everFired = false;
  task::Chan<int> called(64);
  auto rediscover = [&](const task::Signal& cancel) -> base::Result<std::string> {
    std::lock_guard lock(mu);
    // Those after the sixth may come after Close.
    if (++calls <= 6) everFired = everFired || cancel.Fired();
    (void)called.TrySend(calls);
    if (answers.empty()) return std::string();
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  };
  Observed seen;
  PlayerConfig config = configFor(
      configured,
      {.InitialDelay = 20ms, .MaxDelay = 100ms, .Multiplier = 1.5, .Rediscover = rediscover});
  seen.Attach(config);
  auto player = NewPlayer(config);
  ASSERT_TRUE(player->Connect());
  ASSERT_TRUE(first->Accept());
  EXPECT_TRUE(seen.NextState());

  first.reset();  // the configured server goes away for good
  EXPECT_EQ(seen.NextState(), State("reconnecting", 100, false, false));
  auto conn = second->Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(seen.NextState(), State("reconnecting", 100, false, true));
  ASSERT_TRUE(
      log.WaitFor("Reconnect: connected to " + second->Addr() + " on attempt 4", kPatience));
  EXPECT_EQ(
      log.Count(fmt::format(
          "Reconnect: rediscover failed: no servers found (using last known addr {})", configured)),
      1);
  EXPECT_EQ(log.Count("rediscover failed"), 1);  // not for the empty answer
  EXPECT_EQ(log.Count("Reconnect attempt 1 to " + configured + " failed: "), 1);
  EXPECT_EQ(log.Count("Reconnect attempt 2 to " + configured + " failed: "), 1);
  EXPECT_EQ(log.Count("Reconnect attempt 3 to " + dead + " failed: "), 1);

  // The next loss starts again from the first attempt, asks again, and
  // falls back to the configured address, not the last one found.
  conn->Kill();
  // The sixth question comes after the first attempt of this loss.
  for (int n = 0; n != 6;) {
    auto next = called.RecvFor(kPatience);
    ASSERT_TRUE(next);
    n = *next;
  }
  EXPECT_EQ(log.Count(fmt::format("Reconnect attempt 1 to {} failed: ", configured)), 2);
  EXPECT_TRUE(player->Close());
  player.reset();
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(everFired);
  }
  EXPECT_EQ(second->Accepted(), 1);
}

// A server that starts its stream at once: the connection's notification
// (`connected`) and the stream start's come from two tasks, and each carries
// the state as it was when copied. Whichever copies second shows both
// changes; the two may arrive in either order.
::testing::AssertionResult connectedAndPlaying(Observed& seen, const PlayerState& connected,
                                               const PlayerState& playing) {
  const std::optional<PlayerState> first = seen.NextState();
  const std::optional<PlayerState> second = seen.NextState();
  PlayerState playingUnconnected = playing;
  playingUnconnected.Connected = false;
  const auto earlierCopy = [&](const PlayerState& s) {
    return s == connected || s == playingUnconnected || s == playing;
  };
  if (first && second &&
      ((earlierCopy(*first) && *second == playing) ||
       (*first == playing && earlierCopy(*second)))) {
    return ::testing::AssertionSuccess();
  }
  auto show = [](const std::optional<PlayerState>& s) {
    return s ? ::testing::PrintToString(*s) : std::string("none");
  };
  return ::testing::AssertionFailure() << "got " << show(first) << " then " << show(second);
}

TEST(ReconnectTest, ADroppedConnectionComesBackAndPlays) {
  trial::TrialConfig tc;
  tc.listen = "127.0.0.1:0";
  tc.leadMs = 150;
  tc.dropAfterS = 1.0;
  tc.restartAfterS = 1.0;
  auto server = trial::NewTrialServer(tc);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string addr = (*server)->Address();

  base::LogCapture log;
  Observed seen;
  // The command-line application's settings: every default.
  PlayerConfig config = configFor(addr, {});
  auto out = std::make_shared<RecordingOutput>();
  config.Output = out;
  seen.Attach(config);
  auto player = NewPlayer(config);
  ASSERT_TRUE(player->Connect());

  const PlayerState playing = State("playing", 100, false, true, "pcm", 48000, 2, 16);
  EXPECT_TRUE(connectedAndPlaying(seen, State("idle", 100, false, true), playing));
  ASSERT_TRUE(out->NextWrite());

  EXPECT_EQ(seen.NextError(), "server connection lost");
  EXPECT_EQ(seen.NextState(), State("reconnecting", 100, false, false, "pcm", 48000, 2, 16));
  // The old consumer has ended by now; whatever it wrote is behind us.
  while (out->NextWrite(0s)) {
  }
  EXPECT_TRUE(connectedAndPlaying(
      seen, State("reconnecting", 100, false, true, "pcm", 48000, 2, 16), playing));
  // The server was away for a second: the first attempt found nobody.
  EXPECT_TRUE(log.Contains("Reconnect attempt 1 to " + addr + " failed: "));
  EXPECT_TRUE(log.Contains("Reconnect: connected to " + addr + " on attempt "));
  EXPECT_TRUE(out->NextWrite());
  EXPECT_EQ((*server)->Stats().connections, 2);

  EXPECT_TRUE(player->Close());
  EXPECT_EQ(out->Calls(),
            (std::vector<std::string>{"open 48000/2/16", "volume 100", "muted false",
                                      "open 48000/2/16", "volume 100", "muted false", "close"}));
}

TEST(ReconnectTest, DisabledLeavesThePlayerDisconnectedAndIdle) {
  base::LogCapture log;
  auto server = ScriptedServer::Start();
  Observed seen;
  PlayerConfig config = configFor(server->Addr(), {});
  config.Reconnect.Enabled = false;
  seen.Attach(config);
  auto player = NewPlayer(config);
  ASSERT_TRUE(player->Connect());
  auto conn = server->Accept();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(seen.NextState());
  conn->StartPCM();
  EXPECT_EQ(seen.NextState(), State("playing", 100, false, true, "pcm", 48000, 2, 16));

  conn->Kill();
  EXPECT_EQ(seen.NextError(), "server connection lost");
  // Nothing plays and nothing is connected any more.
  EXPECT_EQ(seen.NextState(), State("idle", 100, false, false, "pcm", 48000, 2, 16));
  EXPECT_TRUE(player->SetVolume(30));
  EXPECT_EQ(seen.NextState(), State("idle", 30, false, false, "pcm", 48000, 2, 16));
  auto sent = player->SendCommand("play");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "not connected");
  EXPECT_EQ(player->Stats().Received, 0);
  EXPECT_FALSE(seen.NextState(kQuiet));
  EXPECT_FALSE(log.Contains("Reconnect"));
  EXPECT_EQ(server->Accepted(), 1);
  EXPECT_TRUE(player->Close());
  EXPECT_EQ(seen.NextState(), State("idle", 30, false, false, "pcm", 48000, 2, 16));
  EXPECT_FALSE(seen.NextState(kQuiet));
}

// Close and the destructor never wait for a peer that does not answer:
// during the first dial, during the first handshake, and during a reconnect
// attempt, each against a real listener that accepts TCP and says nothing.
TEST(ReconnectTest, CloseDoesNotWaitForAConnectionAttempt) {
  enum class During { kDial, kHandshake, kReconnect };
  for (const During during : {During::kDial, During::kHandshake, During::kReconnect}) {
    SCOPED_TRACE(static_cast<int>(during));
    auto silent = *protocol::testing::SilentListener::Start();
    auto upgrading = *protocol::testing::Server::Start();  // never answers the hello
    auto answering = ScriptedServer::Start();
    const std::string first = during == During::kDial        ? silent->Addr()
                              : during == During::kHandshake ? upgrading->Addr()
                                                             : answering->Addr();
    PlayerConfig config = configFor(first, {.InitialDelay = 10ms});
    config.Reconnect.Rediscover = [&](const task::Signal&) -> base::Result<std::string> {
      return silent->Addr();
    };
    auto player = NewPlayer(config);

    std::optional<base::Status> connected;
    task::Task connecting("connecting", [&] { connected = player->Connect(); });
    switch (during) {
      case During::kDial:
        ASSERT_TRUE(silent->WaitAccept());
        break;
      case During::kHandshake: {
        auto peer = upgrading->Accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->Read());  // the hello: the player now waits for the answer
        break;
      }
      case During::kReconnect: {
        connecting.Join();
        ASSERT_TRUE(*connected);
        auto conn = answering->Accept();
        ASSERT_TRUE(conn);
        conn->Kill();
        ASSERT_TRUE(silent->WaitAccept());
        break;
      }
    }
    const auto closing = SteadyClock::now();
    EXPECT_TRUE(player->Close());
    connecting.Join();
    player.reset();
    EXPECT_LT(SteadyClock::now() - closing, 1s);
    if (during != During::kReconnect) {
      ASSERT_TRUE(connected);
      EXPECT_FALSE(*connected);
    }
  }
}

// The ids of the process's threads that carry `name`.
std::vector<pid_t> threadsNamed(std::string_view name) {
  std::vector<pid_t> ids;
  for (const protocol::testing::ThreadInfo& t : protocol::testing::Threads()) {
    if (t.Name == name) ids.push_back(t.Tid);
  }
  return ids;
}

// Playing and reconnecting are one task for the player's whole connected
// life: the thread that plays the first connection also reconnects (its
// rediscovery runs on it) and plays the next one, and no other task waits
// for the loss.
TEST(ReconnectTest, OneTaskPlaysAndReconnects) {
  struct Census {
    pid_t caller = 0;
    std::vector<pid_t> playing, reconnecting;
  };
  task::Chan<Census> duringReconnect(4);
  auto server = ScriptedServer::Start();
  Observed seen;
  PlayerConfig config = configFor(server->Addr(), {.InitialDelay = 10ms});
  config.Reconnect.Rediscover = [&](const task::Signal&) -> base::Result<std::string> {
    (void)duringReconnect.TrySend(Census{.caller = ::gettid(),
                                         .playing = threadsNamed("tv-play"),
                                         .reconnecting = threadsNamed("tv-reconnect")});
    return std::string();  // the configured address
  };
  auto out = std::make_shared<RecordingOutput>();
  config.Output = out;
  seen.Attach(config);
  auto player = NewPlayer(config);
  ASSERT_TRUE(player->Connect());

  auto conn = server->Accept();
  ASSERT_TRUE(conn);
  conn->StartPCM();
  conn->Audio(1000, 960, 2);
  ASSERT_TRUE(out->NextWrite());
  const std::vector<pid_t> playing = threadsNamed("tv-play");
  ASSERT_EQ(playing.size(), 1u);
  EXPECT_THAT(threadsNamed("tv-reconnect"), ::testing::IsEmpty());

  conn->Kill();
  const std::optional<Census> census = duringReconnect.RecvFor(kPatience);
  ASSERT_TRUE(census);
  EXPECT_EQ(census->caller, playing.front());
  EXPECT_EQ(census->playing, playing);
  EXPECT_THAT(census->reconnecting, ::testing::IsEmpty());

  auto again = server->Accept();
  ASSERT_TRUE(again);
  again->StartPCM();
  again->Audio(2000, 960, 2);
  const std::optional<RecordingOutput::Written> written = out->NextWrite();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->first, audio::SampleFromInt16(2000));
  EXPECT_EQ(threadsNamed("tv-play"), playing);
  EXPECT_TRUE(player->Close());
}

// A server that breaks the protocol (a text message that is not UTF-8) and
// then ignores the player's close frame: the connection ends within the
// close handshake's limit, and reconnecting starts at once.
TEST(ReconnectTest, AProtocolViolationReconnectsAtOnce) {
  auto server = ScriptedServer::Start();
  Observed seen;
  PlayerConfig config = configFor(server->Addr(), {.InitialDelay = 10ms});
  seen.Attach(config);
  auto player = NewPlayer(config);
  ASSERT_TRUE(player->Connect());
  auto conn = server->Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(seen.NextState(), State("idle", 100, false, true));

  conn->Peer().SetAnswerClose(false);
  const auto sent = SteadyClock::now();
  ASSERT_TRUE(conn->Peer().WriteText("\xc3\x28 is not UTF-8"));
  EXPECT_EQ(seen.NextState(), State("reconnecting", 100, false, false));
  EXPECT_LT(SteadyClock::now() - sent, 2s);
  EXPECT_EQ(conn->Peer().ClosesReceived(), 1);
  EXPECT_EQ(seen.NextError(), "server connection lost");
  // And back on the same server.
  EXPECT_TRUE(server->Accept());
  EXPECT_EQ(seen.NextState(), State("reconnecting", 100, false, true));
  EXPECT_TRUE(player->Close());
}

}  // namespace
}  // namespace tessavox::player
