// The dashboard in a real terminal: a tmux pane runs the dashboard program
// over the PulseAudio test bed; the test injects status updates, presses
// keys, and compares the pane with View of the same model.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "internal/ui/hotkey.h"
#include "internal/ui/model.h"
#include "internal/ui/testing/scenario.h"
#include "internal/ui/testing/tmux.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/base/testing/patience.h"
#include "pkg/tessavox/config/testing/config_files.h"

namespace tessavox::ui {
namespace {

using tessavox::testing::kPatience;
using testing::Tmux;
using testing::TrimScreen;

// Owns the PulseAudio test bed for the whole run. main fills it before RUN_ALL_TESTS and resets it
// afterwards, so every test's dashboard talks to the same running server.
std::unique_ptr<device::testbeds::PulseServer> gPulse;

// Capture without escapes shows no attributes, so the reverse-video sequences that View puts
// around hotkeys are cut out before the mirror's text is compared with the pane.
std::string withoutEscapes(std::string text) {
  for (const std::string_view seq : {kReverseOn, kReverseOff}) {
    for (std::size_t at; (at = text.find(seq)) != std::string::npos;) text.erase(at, seq.size());
  }
  return text;
}

// Single-quotes a word for /bin/sh. An embedded quote closes the quoting, adds an escaped quote
// and reopens it, so a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Lines from the dashboard program's events FIFO.
class Events {
 public:
  // This runs as a member initialiser, so the FIFO exists before start launches the program.
  // Opening read-write returns at once even with no writer, and it lets the program's write-only
  // open succeed. It also keeps a writer on the FIFO, so poll never reports a hangup after the
  // program has gone.
  explicit Events(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~Events() { ::close(fd_); }
  // Hands out one buffered line per call and reads more only when no complete line is held. All
  // waiting within a call shares one deadline, kPatience from the call.
  std::string Next() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The timeout text matches no expected event, so the caller's EXPECT_EQ fails and shows it.
      if (left.count() <= 0) return "(no event within the patience)";
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll just loops; the remaining time is recomputed and ends the
      // wait.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

class DashboardInTmuxTest : public ::testing::Test {
 protected:
  // The control FIFO is made here and the events FIFO by events_. The config starts with a comment
  // and a key, and the picker test later checks that both are still in the file after the save.
  void SetUp() override {
    ASSERT_EQ(::mkfifo(control_.c_str(), 0600), 0);
    config_ = dir_ / "player.yaml";
    tessavox::testing::WriteFile(config_, "# mine\nlog_level: info\n");
  }

  // Starts the program in a pane of cols x rows.
  void start(int cols, int rows) {
    // After the program, the shell prints its exit status, the terminal modes from stty -a for
    // expectRestored, and the __done__ marker. It then replaces itself with sleep, so the pane and
    // its text stay around to be captured. ulimit -c 0 keeps the abort case from leaving a core
    // file.
    const std::string command = fmt::format(
        "ulimit -c 0; LC_ALL=C.UTF-8 {} {} '' {} {}; echo __status=$?; stty -a; echo __done__; "
        "exec sleep 600",
        shellQuote(TESSAVOX_UI_TMUX_DASHBOARD), shellQuote(config_), shellQuote(control_),
        shellQuote(eventsPath_));
    auto t = Tmux::Start(cols, rows, command);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmux_ = std::move(*t);
    // A write-only open of a FIFO waits for a reader. The program opens its end read-write, so
    // this open returns once the program has got that far.
    controlFd_ = ::open(control_.c_str(), O_WRONLY | O_CLOEXEC);  // the program holds it open
    ASSERT_GE(controlFd_, 0);
  }
  // The control end is closed first. Resetting tmux_ runs ~Tmux, which kills the server and the
  // pane with it.
  void TearDown() override {
    if (controlFd_ >= 0) ::close(controlFd_);
    tmux_.reset();
  }

  void control(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(controlFd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waiting for the program's "sent NAME" shows the message is in its loop. The same scenario
  // status is then applied to mirror_, which keeps the two models in step.
  void sendStatus(const std::string& name) {
    control("status " + name);
    EXPECT_EQ(events_.Next(), "sent " + name);
    mirror_ = mirror_.Update(*testing::ScenarioStatus(name)).first;
  }
  // tmuxKey is the tmux key name typed into the pane, and keyText is the key string the model sees
  // for it, such as "Space" and " ". The returned command is kept for tests that run it
  // themselves.
  void press(const std::string& tmuxKey, const std::string& keyText) {
    ASSERT_TRUE(tmux_->SendKeys({tmuxKey}).has_value());
    auto [next, cmd] = mirror_.Update(term::KeyMsg{keyText});
    mirror_ = std::move(next);
    lastCmd_ = std::move(cmd);
  }
  // The pane shows View of the mirror model.
  void expectScreen(const std::string& what) {
    // Both sides lose trailing blanks and empty lines. WaitFor polls until the pane matches, so a
    // slow redraw does not fail the check, and on timeout the EXPECT shows the last capture.
    const std::string want = TrimScreen(withoutEscapes(mirror_.View()));
    const std::string got =
        tmux_->WaitFor([&](const std::string& s) { return TrimScreen(s) == want; }, kPatience);
    EXPECT_EQ(TrimScreen(got), want) << what;
  }
  // The marker appears only after the program has ended and stty -a has run. The regexes need echo
  // and icanon as whole words, so the disabled forms -echo and -icanon do not match.
  void expectRestored() {
    const std::string after = tmux_->WaitFor(
        [](const std::string& s) { return s.find("__done__") != std::string::npos; }, kPatience);
    ASSERT_NE(after.find("__done__"), std::string::npos) << after;
    EXPECT_EQ(tmux_->Display("#{alternate_on}").value_or("?"), "0");
    EXPECT_TRUE(std::regex_search(after, std::regex(R"((^|\s)echo(\s|$))"))) << after;
    EXPECT_TRUE(std::regex_search(after, std::regex(R"((^|\s)icanon(\s|$))"))) << after;
    EXPECT_EQ(after.find("Tessavox Player"), std::string::npos) << after;
  }

  // Members are built in declaration order. dir_ must exist before the two paths, and events_
  // needs eventsPath_ to be set already.
  tessavox::testing::TempDir dir_;
  std::string control_ = dir_ / "control";
  std::string eventsPath_ = dir_ / "events";
  Events events_{eventsPath_};
  std::string config_;
  int controlFd_ = -1;
  std::unique_ptr<Tmux> tmux_;
  // The size matches the first test's 100 x 30 pane; WayOutTest resets it to its own pane.
  Model mirror_ = [] {
    Model m = NewModel();
    m.width = 100;
    m.height = 30;
    return m;
  }();
  term::Cmd lastCmd_;
};

TEST_F(DashboardInTmuxTest, DrawsStatusKeysPickerAndQuits) {
  mirror_.configPath = config_;
  start(100, 30);
  expectScreen("disconnected at start");

  // Each status is confirmed through the events FIFO before the next one is sent.
  for (const char* name : {"state", "connect", "meta", "stats"}) sendStatus(name);
  expectScreen("after the status updates");

  // Reverse video reaches the terminal.
  const std::string styled = tmux_->Capture(true).value_or("");
  // ESC [7m turns on reverse video. It must come right before the O of Output and before Space in
  // the help row.
  EXPECT_NE(styled.find("\x1b[7mO"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[7mSpace"), std::string::npos) << styled;

  ASSERT_TRUE(tmux_->Resize(70, 30).has_value());
  // The mirror gets the same size as the pane, so View is laid out at 70 columns as well.
  mirror_ = mirror_.Update(term::WindowSizeMsg{70, 30}).first;
  expectScreen("at 70 columns");

  press("Down", "down");
  // Down takes the volume from 100 to 95. Each key that changes a control gives exactly one event
  // line.
  EXPECT_EQ(events_.Next(), "volume 95 false");
  press("Up", "up");
  EXPECT_EQ(events_.Next(), "volume 100 false");
  press("m", "m");
  EXPECT_EQ(events_.Next(), "volume 100 true");
  press("m", "m");
  EXPECT_EQ(events_.Next(), "volume 100 false");
  press("Space", " ");
  EXPECT_EQ(events_.Next(), "transport toggle");
  press("n", "n");
  EXPECT_EQ(events_.Next(), "transport next");
  // The debug panel changes only the screen, so no event is expected. The second d hides it again.
  press("d", "d");
  expectScreen("debug panel after the keys");
  press("d", "d");

  // The picker lists the test bed's devices; enter writes the choice.
  press("o", "o");
  ASSERT_EQ(mirror_.mode, modeDevicePicker);
  ASSERT_FALSE(mirror_.picker.devices.empty());
  expectScreen("the picker");
  const std::string chosen = mirror_.picker.selected()->Name;
  EXPECT_EQ(chosen, device::testbeds::PulseServer::kSinkDescription);
  // The mirror's save does nothing, so config_ is written only by the program in the pane, and
  // reading it back shows that program's work.
  mirror_.writeConfigKey = [](const std::string&, std::string_view, std::string_view) {
    return base::Status{};
  };
  press("Enter", "enter");
  expectScreen("saved");
  const std::string written = tessavox::testing::ReadFile(config_);
  EXPECT_NE(written.find("audio_device:"), std::string::npos) << written;
  EXPECT_NE(written.find(chosen), std::string::npos) << written;
  EXPECT_NE(written.find("# mine\nlog_level: info\n"), std::string::npos) << written;

  // The transient message goes after its 3 s.
  mirror_ = mirror_.Update(lastCmd_.Make()).first;
  expectScreen("after the transient message");

  press("q", "q");
  // Two tasks of the program report these, in either order.
  std::set<std::string> last = {events_.Next(), events_.Next()};
  EXPECT_EQ(last, (std::set<std::string>{"quit", "ended ok"}));
  expectRestored();
  // An exit status of 0, as echoed by the shell, shows the program returned normally.
  EXPECT_NE(tmux_->Capture().value_or("").find("__status=0"), std::string::npos);
}

class WayOutTest : public DashboardInTmuxTest, public ::testing::WithParamInterface<std::string> {};

// A fatal signal, or the process ending while the loop still runs.
TEST_P(WayOutTest, LeavesAUsableTerminal) {
  start(80, 24);
  mirror_.width = 80;
  mirror_.height = 24;
  expectScreen("running");
  // The running program is on the alternate screen, so the 0 that expectRestored checks shows the
  // program left it.
  EXPECT_EQ(tmux_->Display("#{alternate_on}").value_or("?"), "1");
  // With "abort" the program calls std::abort; with "exit" its reader task calls std::exit while
  // the loop still runs.
  control(GetParam());
  expectRestored();
}

INSTANTIATE_TEST_SUITE_P(Ways, WayOutTest, ::testing::Values("abort", "exit"));

}  // namespace
}  // namespace tessavox::ui

// The test bed starts after gtest has read its flags and before any test. If it cannot start, no
// test runs and the binary exits with 1. It is reset after the tests so the bed shuts down before
// the process ends.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The bed's environment is set before any thread runs; tmux inherits it.
  auto pulse = tessavox::device::testbeds::PulseServer::Start();
  if (!pulse) {
    std::fprintf(stderr, "PulseAudio test bed: %s\n", pulse.error().Message().c_str());
    return 1;
  }
  tessavox::ui::gPulse = std::move(*pulse);
  const int rc = RUN_ALL_TESTS();
  tessavox::ui::gPulse.reset();
  return rc;
}
