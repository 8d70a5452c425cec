// The tessavox-player program as users run it: a real child process against
// the trial server, stopped by signals, with its log lines, files and exit
// statuses checked.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/ui/testing/tmux.h"
#include "pkg/audio/device/testing/process.h"
#include "pkg/audio/device/testing/suites.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/base/testing/patience.h"
#include "pkg/protocol/testing/ws_test_server.h"
#include "pkg/tessavox/config/testing/config_files.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using device::testbeds::Child;
using testing::kPatience;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// How soon a signal or the quit key ends a program that is otherwise idle;
// a sanitizer's process takes longer to end.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopBound = 2s;
#else
// Used as an upper limit, with EXPECT_LE, on the time from sending a signal or key to seeing the
// program end. kPatience bounds only how long the test waits, so this is the tighter check.
constexpr auto kStopBound = 1s;
#endif

// A server that takes the player's connection and never answers: either the
// upgrade request or the hello.
std::unique_ptr<protocol::testing::Server> silentServer(bool stallUpgrade) {
  // With StallUpgrade true the player's upgrade request gets no reply, so the player waits before
  // sending any hello. With false the test accepts the connection, reads the hello and never
  // answers it.
  auto server = protocol::testing::Server::Start({.StallUpgrade = stallUpgrade});
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  // On failure this records a nonfatal failure and returns null, so callers must ASSERT_TRUE the
  // pointer before using it.
  return server ? std::move(*server) : nullptr;
}

// The goodbye line, then "Player stopped", and no failed connection.
void expectOrderlyStop(const std::string& out, const std::string& goodbye,
                       const std::string& what = "") {
  // The search for "Player stopped" starts at the goodbye's position, so the two must appear in
  // that order. If the goodbye is missing, `at` is npos, find from npos also gives npos, and both
  // checks fail.
  const std::size_t at = out.find(goodbye);
  EXPECT_NE(at, std::string::npos) << what << "\n" << out;
  EXPECT_NE(out.find("Player stopped", at), std::string::npos) << what << "\n" << out;
  // This searches the whole output, not just the part after the goodbye: a failed connection at
  // any point spoils the orderly stop.
  EXPECT_EQ(out.find("Connection failed"), std::string::npos) << what << "\n" << out;
}

// Before any sound thread or child exists: the players play into the silent
// null backend.
[[maybe_unused]] ::testing::Environment* const kNoSoundSystem =
    ::testing::AddGlobalTestEnvironment(new device::testbeds::NoSoundSystem);

// Each test gets its own temporary folder in dir_. Every child started through start() gets HOME
// set to home_, XDG_CONFIG_HOME under it, and TESSAVOX_PLAYER_CONFIG set to empty.
class PlayerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No configuration file of the machine's or the user's may take part.
    home_ = dir_ / "home";
    // The folder exists before any child starts, so a player that reads or writes under HOME finds
    // it there.
    std::filesystem::create_directories(home_);
  }

  // Prepends the program's path, so callers pass only options. If the child cannot be spawned, it
  // records a nonfatal failure and returns null.
  std::unique_ptr<Child> start(std::vector<std::string> args) {
    args.insert(args.begin(), TESSAVOX_PLAYER_PATH);
    device::testbeds::ChildOptions options;
    options.argv = std::move(args);
    // The same three variables are given in the thread-limit test and in the dashboard's shell
    // command; a change here belongs there too.
    options.env = {
        {"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/.config"}, {"TESSAVOX_PLAYER_CONFIG", ""}};
    auto child = Child::Start(std::move(options));
    EXPECT_TRUE(child.has_value()) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  // Listens on loopback with port 0, so each call gets a free port; tests must read the real
  // address back through Address().
  std::unique_ptr<trial::TrialServer> server() {
    trial::TrialConfig config;
    config.listen = "127.0.0.1:0";
    auto made = trial::NewTrialServer(std::move(config));
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }

  // Declared before home_ and built with the fixture, so it already exists when SetUp derives
  // home_ from it.
  TempDir dir_;
  std::string home_;
};

TEST_F(PlayerProgramTest, HeadlessRunsUntilSIGTERMAndStopsInOrder) {
  auto trial = server();
  ASSERT_TRUE(trial);
  const std::string log = dir_ / "player.log";
  auto player =
      start({"--no-tui", "--name", "Den", "--server", trial->Address(), "--log-file", log});
  ASSERT_TRUE(player);
  // Waiting for the connected line first makes SIGTERM arrive while the player is connected, not
  // during its start-up.
  ASSERT_TRUE(player->WaitForLine("Connected to server: " + trial->Address(), kPatience));
  ASSERT_TRUE(player->Signal(SIGTERM));
  const base::Result<int> status = player->Wait(kPatience);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(*status, 0);
  const std::string out = player->CollectOutput();
  // The version is compared literally, so this check fails whenever the program's version string
  // changes.
  for (const char* line : {"Starting Tessavox Player: Den (version 1.6.3)",
                           "Shutdown signal received", "Player stopped"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("Daemon mode"), std::string::npos);
  const std::string connected = "Connected to server: ";
  // find and rfind agree only when the text occurs at most once; the earlier wait showed that it
  // occurred.
  EXPECT_EQ(out.find(connected), out.rfind(connected)) << "once\n" << out;
  // Closing the connection at shutdown must not be reported as a failed burst send.
  EXPECT_EQ(out.find("Burst send"), std::string::npos) << "closing is no failed send\n" << out;
  // Headless lines go to standard output and to the file.
  EXPECT_NE(ReadFile(log).find("Player stopped"), std::string::npos);
}

// What `top -H` shows while the player plays: every thread named, none twice.
// The main thread writes the log lines out while it waits for signals.
TEST_F(PlayerProgramTest, PlaysOnSixNamedThreads) {
  auto trial = server();
  ASSERT_TRUE(trial);
  auto player =
      start({"--no-tui", "--server", trial->Address(), "--log-file", dir_ / "player.log"});
  ASSERT_TRUE(player);
  // /proc is read only after this line, so the threads used for playing are expected to be running
  // by then.
  ASSERT_TRUE(player->WaitForLine("Startup buffering complete", kPatience));
  // A multiset keeps duplicates, so a name used by two threads counts twice and fails the
  // comparison.
  std::multiset<std::string> names;
  // Each entry under /proc/<pid>/task is one thread. Its comm file holds the thread's name
  // followed by a newline, which is stripped below.
  const std::string tasks = fmt::format("/proc/{}/task", player->pid());
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    std::string name = ReadFile(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(std::move(name));
  }
  // The connection's waiter starts only when one of its queues fills, which a
  // loaded machine may cause during the start-up burst.
  names.erase("tv-ws-wait");
  const std::multiset<std::string> want = {"tessavox-player", "tv-ws-io", "tv-engine",
                                           "tv-cmd",          "tv-play",  "tv-audio-null"};
  // Exact equality: a missing thread, an extra one, or a name seen twice all fail.
  EXPECT_EQ(names, want);
  ASSERT_TRUE(player->Signal(SIGTERM));
  const base::Result<int> status = player->Wait(kPatience);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(*status, 0);
}

TEST_F(PlayerProgramTest, DaemonWritesNoLogFile) {
  auto trial = server();
  ASSERT_TRUE(trial);
  const std::string log = dir_ / "daemon.log";
  // --log-file is given on purpose, to show that daemon mode ignores it.
  auto player = start({"--daemon", "--no-tui", "--server", trial->Address(), "--log-file", log});
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->WaitForLine("Daemon mode: logging to stdout only", kPatience));
  ASSERT_TRUE(player->WaitForLine("Connected to server: ", kPatience));
  // SIGINT here, where the headless test uses SIGTERM, so both signals are covered while
  // connected.
  ASSERT_TRUE(player->Signal(SIGINT));
  const base::Result<int> status = player->Wait(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The path was named with --log-file, yet daemon mode must not create the file.
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(PlayerProgramTest, SignalDuringTheSearchEndsWithStatusZero) {
  for (const auto& [sig, text] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"},
                                  std::pair{SIGHUP, "hangup"}}) {
    // No --server is given, so each round's fresh player stays in the mDNS search, the state these
    // signals interrupt.
    auto player = start({"--no-tui", "--log-file", dir_ / "search.log"});
    ASSERT_TRUE(player);
    ASSERT_TRUE(
        player->WaitForLine("Searching for servers via mDNS (press Ctrl+C to quit)...", kPatience));
    ASSERT_TRUE(player->Signal(sig));
    const base::Result<int> status = player->Wait(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // Each signal has its own word in this line, so the pair's text must match what the program
    // prints for that signal.
    EXPECT_NE(player->CollectOutput().find(std::string("Received ") + text +
                                           " during discovery, shutting down"),
              std::string::npos);
  }
}

TEST_F(PlayerProgramTest, SignalDuringAHandshakeThatNeverAnswersEndsAtOnce) {
  for (const bool stallUpgrade : {true, false}) {
    for (const int sig : {SIGINT, SIGTERM}) {
      // Four runs in all, two handshake stalls times two signals; this label names the failing
      // run.
      const std::string what = fmt::format("{} while {}", sig == SIGINT ? "SIGINT" : "SIGTERM",
                                           stallUpgrade ? "the upgrade waits" : "the hello waits");
      auto silent = silentServer(stallUpgrade);
      ASSERT_TRUE(silent);
      auto player = start({"--no-tui", "--server", silent->Addr(), "--log-file", dir_ / "hs.log"});
      ASSERT_TRUE(player);
      // A stalled upgrade leaves only the log line to show the player is waiting. Otherwise the
      // test accepts the connection and reads the hello, so the player is known to be waiting for
      // the answer.
      if (stallUpgrade) {
        ASSERT_TRUE(player->WaitForLine("Connecting to ws://" + silent->Addr(), kPatience));
      } else {
        const std::shared_ptr<protocol::testing::Peer> peer = silent->Accept();
        ASSERT_TRUE(peer) << what;
        ASSERT_TRUE(peer->Read().has_value()) << what;  // the player's hello
      }
      // Timing starts just before the signal, so only the stop itself is measured against
      // kStopBound.
      const auto signalled = std::chrono::steady_clock::now();
      ASSERT_TRUE(player->Signal(sig));
      const base::Result<int> status = player->Wait(kPatience);
      ASSERT_TRUE(status.has_value()) << what;
      EXPECT_LE(std::chrono::steady_clock::now() - signalled, kStopBound) << what;
      EXPECT_EQ(*status, 0) << what;
      expectOrderlyStop(player->CollectOutput(), "Shutdown signal received", what);
    }
  }
}

TEST_F(PlayerProgramTest, FatalStartUpErrors) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;
  };
  const std::string log = dir_ / "fatal.log";
  // The backend case uses "Aplay" to show that the name is compared with exact case.
  const Case cases[] = {
      {"a log file in a missing folder",
       {"--no-tui", "--log-file", dir_ / "none/x.log"},
       "error opening log file: open " + (dir_ / "none/x.log") + ": "},
      {"the backend name is compared exactly",
       {"--no-tui", "--server", "127.0.0.1:1", "--output-backend", "Aplay", "--log-file", log},
       "Invalid --output-backend \"Aplay\": must be \"miniaudio\" or \"aplay\""},
      {"a failed first connection, also with reconnecting",
       {"--no-tui", "--server", "127.0.0.1:1", "--log-file", log},
       "Connection failed: "},
      {"a configuration file that does not parse",
       {"--no-tui", "--config", dir_ / "bad.yaml", "--log-file", log},
       "config: "},
  };
  // Written after `cases` is built, which holds only the path. The file must exist before the loop
  // starts the run that reads it.
  WriteFile(dir_ / "bad.yaml", "name: [unclosed\n");
  for (const Case& c : cases) {
    auto player = start(c.args);
    ASSERT_TRUE(player) << c.what;
    // No signal is sent: each case must end by itself with status 1 within kPatience.
    const base::Result<int> status = player->Wait(kPatience);
    ASSERT_TRUE(status.has_value()) << c.what;
    EXPECT_EQ(*status, 1) << c.what;
    const std::string out = player->CollectOutput();
    // Matched as a substring, and the expected lines stop at the colon, so the error text that
    // follows is not compared.
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << "\n" << out;
  }
}

// Too little address space for the stacks of all its threads: the first
// thread that cannot start ends the program with its line and status 1,
// whichever thread starts it. The limit lets the program itself start.
TEST_F(PlayerProgramTest, AThreadThatCannotStartIsAFatalStartUpError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GTEST_SKIP returns from the test body, so nothing below runs under a sanitizer.
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  auto trial = server();
  ASSERT_TRUE(trial);
  device::testbeds::ChildOptions options;
  // sh sets the limit on itself and then execs the player, which inherits it. With sh -c, the
  // first argument after the script becomes $0 and the rest $@, so the player gets its own path
  // and options.
  options.argv = {"sh",
                  "-c",
                  "ulimit -v 50000 && exec \"$0\" \"$@\"",
                  TESSAVOX_PLAYER_PATH,
                  "--no-tui",
                  "--server",
                  trial->Address(),
                  "--log-file",
                  dir_ / "player.log"};
  options.env = {
      {"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/.config"}, {"TESSAVOX_PLAYER_CONFIG", ""}};
  auto player = Child::Start(std::move(options));
  // Child::Start is called directly here, so `player` is the result and not a pointer; the calls
  // below dereference it.
  ASSERT_TRUE(player) << player.error().Message();
  const base::Result<int> status = (*player)->Wait(kPatience);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  const std::string out = (*player)->CollectOutput();
  EXPECT_EQ(*status, 1) << out;
  // Any thread name starting with tv- is accepted, because which thread fails first can differ
  // from run to run.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cannot start thread tv-[a-z-]+: )")))
      << out;
}

TEST_F(PlayerProgramTest, StaticDelayFromTheCommandLineIsWrittenBackOnce) {
  auto trial = server();
  ASSERT_TRUE(trial);
  const std::string config = dir_ / "player.yaml";
  // The file says 40 and the command line says 75, so the first run must overwrite the file's
  // value.
  WriteFile(config, "name: Den\nstatic_delay_ms: 40\n");
  // If the start fails, the lambda returns an empty string, which makes the checks on the output
  // fail instead of crashing.
  const auto runOnce = [&] {
    auto player = start({"--no-tui", "--config", config, "--static-delay-ms", "75", "--server",
                         trial->Address(), "--log-file", dir_ / "delay.log"});
    EXPECT_TRUE(player && player->WaitForLine("Connected to server: ", kPatience));
    if (!player) return std::string();
    EXPECT_TRUE(player->Signal(SIGTERM));
    EXPECT_TRUE(player->Wait(kPatience).has_value());
    return player->CollectOutput();
  };
  const std::string first = runOnce();
  EXPECT_NE(first.find("static_delay_ms: persisted 75 to " + config), std::string::npos) << first;
  EXPECT_NE(ReadFile(config).find("static_delay_ms: 75"), std::string::npos);
  // The file holds the value now: nothing is written or logged.
  const std::string second = runOnce();
  // Any line containing "static_delay_ms:" counts, so the second run must log nothing about the
  // delay at all.
  EXPECT_EQ(second.find("static_delay_ms:"), std::string::npos) << second;
}

// The dashboard in a real terminal: a quit key ends the program with status 0
// during the search and after connecting, and a fatal error goes to the log
// file only.
class DashboardProgramTest : public PlayerProgramTest {
 protected:
  // The shell prints the player's exit status in the pane once it ends.
  std::unique_ptr<ui::testing::Tmux> startInTerminal(const std::string& args) {
    // The shell prints exit=<status> after the player ends, then sleeps so the pane stays open to
    // be read. "TESSAVOX_PLAYER_CONFIG=" sets that variable empty, as start() does.
    const std::string command = fmt::format(
        "env HOME={0} XDG_CONFIG_HOME={0}/.config TESSAVOX_PLAYER_CONFIG= {1} {2} "
        "--log-file {3}; echo \"exit=$?\"; sleep 60",
        home_, TESSAVOX_PLAYER_PATH, args, log_);
    auto tmux = ui::testing::Tmux::Start(100, 30, command);
    EXPECT_TRUE(tmux.has_value()) << tmux.error().Message();
    return tmux ? std::move(*tmux) : nullptr;
  }
  // The program that the pane's shell runs.
  static pid_t playerIn(const ui::testing::Tmux& tmux) {
    // pane_pid is the shell's pid, and the children file of its main task lists its child pids.
    // atoi reads the first one and gives 0 when no number leads the text, which callers catch with
    // ASSERT_GT.
    const std::string shell = tmux.Display("#{pane_pid}").value_or("");
    const std::string children = ReadFile(fmt::format("/proc/{0}/task/{0}/children", shell));
    return static_cast<pid_t>(std::atoi(children.c_str()));
  }
  bool screenShows(const ui::testing::Tmux& tmux, const std::string& text) {
    // The returned screen is searched again below, so a wait that ends without the text yields
    // false.
    const std::string screen = tmux.WaitFor(
        [&](const std::string& s) { return s.find(text) != std::string::npos; }, kPatience);
    return screen.find(text) != std::string::npos;
  }

  // Initialised from dir_, which is a member of the base fixture and so is built first.
  std::string log_ = dir_ / "dashboard.log";
};

TEST_F(DashboardProgramTest, QuitKeyAfterConnecting) {
  auto trial = server();
  ASSERT_TRUE(trial);
  auto tmux = startInTerminal("--server " + trial->Address());
  ASSERT_TRUE(tmux);
  // The screen says "Connected to", while the log line checked below says "Connected to server: ".
  ASSERT_TRUE(screenShows(*tmux, "Connected to " + trial->Address()));
  ASSERT_TRUE(tmux->SendKeys({"q"}));
  ASSERT_TRUE(screenShows(*tmux, "exit=0"));
  const std::string log = ReadFile(log_);
  EXPECT_NE(log.find("Connected to server: " + trial->Address()), std::string::npos) << log;
  EXPECT_NE(log.find("Received quit signal from TUI"), std::string::npos) << log;
  EXPECT_NE(log.find("Player stopped"), std::string::npos) << log;
  // In dashboard mode the start-up banner must not reach the log file.
  EXPECT_EQ(log.find("Starting Tessavox Player"), std::string::npos) << log;
  // The terminal is back: the shell's line is on the normal screen.
  EXPECT_EQ(tmux->Display("#{alternate_on}").value_or(""), "0");
}

// What a closed terminal or a service manager sends: an orderly stop.
TEST_F(DashboardProgramTest, SIGHUPWhilePlaying) {
  auto trial = server();
  ASSERT_TRUE(trial);
  auto tmux = startInTerminal("--server " + trial->Address());
  ASSERT_TRUE(tmux);
  ASSERT_TRUE(screenShows(*tmux, "Connected to " + trial->Address()));
  const pid_t player = playerIn(*tmux);
  ASSERT_GT(player, 0);
  // Signals the player itself, not the pane's shell, so the shell survives to print the exit
  // status.
  ASSERT_EQ(::kill(player, SIGHUP), 0);
  ASSERT_TRUE(screenShows(*tmux, "exit=0"));
  expectOrderlyStop(ReadFile(log_), "Shutdown signal received");
  EXPECT_EQ(tmux->Display("#{alternate_on}").value_or(""), "0");
}

TEST_F(DashboardProgramTest, QuitKeyDuringTheSearch) {
  auto tmux = startInTerminal("");
  ASSERT_TRUE(tmux);
  // With no --server given, the dashboard shows "Disconnected" while it searches.
  ASSERT_TRUE(screenShows(*tmux, "Disconnected"));
  ASSERT_TRUE(tmux->SendKeys({"q"}));
  ASSERT_TRUE(screenShows(*tmux, "exit=0"));
  const std::string log = ReadFile(log_);
  EXPECT_NE(log.find("Searching for servers via mDNS"), std::string::npos) << log;
  EXPECT_NE(log.find("Received quit signal from TUI"), std::string::npos) << log;
}

TEST_F(DashboardProgramTest, QuitKeyDuringAHandshakeThatNeverAnswers) {
  // The upgrade is answered but the hello is not, so the player hangs in the handshake's later
  // half.
  auto silent = silentServer(false);
  ASSERT_TRUE(silent);
  auto tmux = startInTerminal("--server " + silent->Addr());
  ASSERT_TRUE(tmux);
  ASSERT_TRUE(screenShows(*tmux, "Disconnected"));
  const std::shared_ptr<protocol::testing::Peer> peer = silent->Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Read().has_value());  // the player's hello, never answered
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(tmux->SendKeys({"q"}));
  ASSERT_TRUE(screenShows(*tmux, "exit=0"));
  EXPECT_LE(std::chrono::steady_clock::now() - pressed, kStopBound);
  expectOrderlyStop(ReadFile(log_), "Received quit signal from TUI");
  EXPECT_EQ(tmux->Display("#{alternate_on}").value_or(""), "0");
}

// The line goes to the log file and, once the shell has its screen back, to
// standard error with its date in front.
TEST_F(DashboardProgramTest, AFatalStartUpErrorShowsOnTheRestoredTerminal) {
  const std::pair<const char*, const char*> cases[] = {
      {"--server 127.0.0.1:1", "Connection failed: "},
      {"--server 127.0.0.1:1 --output-backend bogus",
       "Invalid --output-backend \"bogus\": must be \"miniaudio\" or \"aplay\""},
  };
  for (const auto& [args, line] : cases) {
    // Removed first, so the log check at the end sees only this case's run and not the previous
    // one's.
    std::filesystem::remove(log_);
    auto tmux = startInTerminal(args);
    ASSERT_TRUE(tmux) << args;
    ASSERT_TRUE(screenShows(*tmux, "exit=1")) << args;
    EXPECT_EQ(tmux->Display("#{alternate_on}").value_or(""), "0") << args;
    const std::string screen = tmux->Capture().value_or("");
    const std::size_t at = screen.find(line);
    ASSERT_NE(at, std::string::npos) << args << "\n" << screen;
    // The date, the time and the spaces after each take 4+1+2+1+2+1+8+1 = 20 characters. If the
    // line starts within the first 20, the piece taken from 0 ends in the line's own letters and
    // fails the match.
    const std::string date = screen.substr(at >= 20 ? at - 20 : 0, 20);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << args << "\n"
        << screen;
    // The line must be above exit=1, so it reached the screen before the shell printed the status.
    EXPECT_LT(at, screen.find("exit=1")) << args << "\n" << screen;
    EXPECT_NE(ReadFile(log_).find(line), std::string::npos) << args;
  }
}

}  // namespace
}  // namespace tessavox
