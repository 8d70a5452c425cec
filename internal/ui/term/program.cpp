#include "internal/ui/term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/ui/term/keys.h"
#include "internal/ui/term/screen.h"
#include "internal/ui/term/terminal_output.h"
#include "pkg/task/select.h"

// Last: term.h defines macros with common names.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace tessavox::term {
namespace {

using Clock = std::chrono::steady_clock;

// State the signal handlers read. Only one program owns the terminal at a
// time (gOwned), so plain globals suffice; the handlers touch nothing but
// these and async-signal-safe calls.
std::atomic<bool> gOwned{false};
std::atomic<int> gWinchFd{-1};
// Lock-free, so the handlers may use it; atomic, as an exit may run on
// another task than the loop's.
std::atomic<bool> gRestoreArmed{false};
static_assert(std::atomic<bool>::is_always_lock_free);
char gResetSeq[512];
std::size_t gResetLen = 0;
struct termios gSavedTermios;
int gInFd = -1;
int gOutFd = -1;
// The file status flags of a shared description made non-blocking, or -1.
int gSharedFlags = -1;

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction gOldFatal[std::size(kFatalSignals)];
struct sigaction gOldWinch;

void restoreTerminalSignalSafe() {
  if (!gRestoreArmed.exchange(false)) return;
  std::size_t off = 0;
  while (off < gResetLen) {
    const ssize_t n = ::write(gOutFd, gResetSeq + off, gResetLen - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::tcsetattr(gInFd, TCSANOW, &gSavedTermios);
  if (gSharedFlags >= 0) ::fcntl(gOutFd, F_SETFL, gSharedFlags);
}

void onWinch(int) {
  const int saved = errno;
  const int fd = gWinchFd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

void onFatal(int sig, siginfo_t* info, void*) {
  restoreTerminalSignalSafe();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &gOldFatal[i], nullptr);
  }
  // A fault repeats on return and meets the previous handler; a sent signal
  // (abort, kill) must be sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void onExit() { restoreTerminalSignalSafe(); }

// A terminfo string without its "$<..>" padding; empty when the terminal has
// no such capability.
std::string capString(const char* cap) {
  std::string out;
  if (cap == nullptr || cap == reinterpret_cast<const char*>(-1)) return out;
  for (const char* p = cap; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end != nullptr) {
        p = end;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

void drainEventFd(int fd) {
  uint64_t n = 0;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

WindowSizeMsg readSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {COLS, LINES};
}

}  // namespace

// One run of the loop: the terminal set-up, the wait and the drawing, all on
// the task that called Run. Curses only reads and decodes keys: its own
// output goes to /dev/null, and the screen is drawn by Screen through a
// non-blocking description of the terminal, so that a terminal nobody reads
// holds up nothing but its own picture.
class Program::Loop {
 public:
  explicit Loop(Program& p) : p_(p) {}
  ~Loop() { teardown(); }

  base::Status start() {
    inFd_ = ::fileno(p_.options_.input);
    const int outFd = ::fileno(p_.options_.output);
    if (inFd_ < 0 || outFd < 0 || ::isatty(inFd_) == 0) {
      return base::Fail("terminal: input is not a terminal");
    }
    if (gOwned.exchange(true)) return base::Fail("terminal: another program owns the terminal");
    owned_ = true;
    std::setlocale(LC_ALL, "");
    if (::tcgetattr(inFd_, &gSavedTermios) != 0) {
      return base::Fail(fmt::format("terminal: tcgetattr: {}", std::strerror(errno)));
    }
    gInFd = inFd_;
    if (base::Status opened = openOutput(outFd); !opened) return opened;
    gOutFd = ttyFd_;

    winchFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (winchFd_ < 0) return base::Fail(fmt::format("terminal: eventfd: {}", std::strerror(errno)));
    gWinchFd.store(winchFd_);
    // Ours before curses starts, so curses keeps its own handler out.
    struct sigaction sa {};
    sa.sa_handler = onWinch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGWINCH, &sa, &gOldWinch);
    winchInstalled_ = true;

    cursesOut_ = std::fopen("/dev/null", "we");
    if (cursesOut_ == nullptr) {
      return base::Fail(fmt::format("terminal: /dev/null: {}", std::strerror(errno)));
    }
    screen_ = ::newterm(nullptr, cursesOut_, p_.options_.input);
    if (screen_ == nullptr) return base::Fail("terminal: cannot set up the terminal");
    ::set_term(screen_);
    // Curses cannot set the modes through /dev/null; these set its flags.
    ::raw();
    ::noecho();
    ::keypad(stdscr, TRUE);
    ::meta(stdscr, TRUE);
    ::nodelay(stdscr, TRUE);
    ::set_escdelay(25);
    // Terminals that ignore the keypad mode send the cursor keys' other form.
    for (const auto& [seq, code] : {std::pair{"\x1b[A", KEY_UP}, std::pair{"\x1b[B", KEY_DOWN},
                                    std::pair{"\x1b[C", KEY_RIGHT}, std::pair{"\x1b[D", KEY_LEFT},
                                    std::pair{"\x1b[H", KEY_HOME}, std::pair{"\x1b[F", KEY_END},
                                    std::pair{"\x1bOA", KEY_UP}, std::pair{"\x1bOB", KEY_DOWN},
                                    std::pair{"\x1bOC", KEY_RIGHT}, std::pair{"\x1bOD", KEY_LEFT},
                                    std::pair{"\x1bOH", KEY_HOME}, std::pair{"\x1bOF", KEY_END}}) {
      if (::key_defined(seq) == 0) ::define_key(seq, code);
    }

    struct termios mode = gSavedTermios;
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN | ECHO | ECHONL);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | BRKINT | PARMRK);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(inFd_, TCSANOW, &mode) != 0) {
      return base::Fail(fmt::format("terminal: tcsetattr: {}", std::strerror(errno)));
    }

    std::string reset;
    for (const char* cap : {exit_attribute_mode, keypad_local, cursor_normal, exit_ca_mode}) {
      reset += capString(cap);
    }
    gResetLen = std::min(reset.size(), sizeof gResetSeq);
    std::memcpy(gResetSeq, reset.data(), gResetLen);
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(onExit); });
    struct sigaction fatal {};
    fatal.sa_sigaction = onFatal;
    fatal.sa_flags = SA_SIGINFO;
    sigemptyset(&fatal.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      ::sigaction(kFatalSignals[i], &fatal, &gOldFatal[i]);
    }
    fatalInstalled_ = true;
    gRestoreArmed.store(true);

    out_.emplace(ttyFd_, kOutputLimit);
    screenText_.emplace(terminalCaps());
    std::string enter;
    for (const char* cap : {enter_ca_mode, keypad_xmit, cursor_invisible}) enter += capString(cap);
    out_->Write(enter);
    return {};
  }

  base::Status runUntilQuit() {
    size_ = readSize(ttyFd_);
    handle(p_.app_->Init());
    deliver(size_);
    while (!quit_) {
      pollfd fds[4] = {{inFd_, POLLIN, 0},
                       {p_.wakeFd_, POLLIN, 0},
                       {winchFd_, POLLIN, 0},
                       {ttyFd_, static_cast<short>(out_->WantsWritable() ? POLLOUT : 0), 0}};
      const int rc = ::poll(fds, 4, timeoutMs());
      if (rc < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("terminal: poll: {}", std::strerror(errno)));
      }
      if (fds[3].revents != 0) writable();
      if ((fds[2].revents & POLLIN) != 0) {
        drainEventFd(winchFd_);
        size_ = readSize(ttyFd_);
        screenText_->Invalidate();
        deliver(size_);
      }
      if (!quit_ && (fds[0].revents & POLLIN) != 0) readKeys();
      if (!quit_ && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
          (fds[0].revents & POLLIN) == 0) {
        return base::Fail("terminal: input closed");
      }
      if (!quit_ && (fds[1].revents & POLLIN) != 0) takeSent();
      if (!quit_) fireTimers();
    }
    return {};
  }

 private:
  struct Timer {
    Clock::time_point due;
    uint64_t seq;
    Cmd cmd;
  };

  // Screen output waiting beyond this is dropped; the screen is drawn anew
  // once the terminal is read again.
  static constexpr std::size_t kOutputLimit = 64 * 1024;
  // How long the end waits for a terminal that is not read, in two steps:
  // what the screen still had to send, then the sequences that restore it.
  static constexpr std::chrono::milliseconds kScreenFlushLimit{250};
  static constexpr std::chrono::milliseconds kRestoreLimit{250};

  // A description of the terminal of our own, so that O_NONBLOCK does not
  // reach the shell's.
  base::Status openOutput(int outFd) {
    const std::string path = fmt::format("/proc/self/fd/{}", outFd);
    ttyFd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (ttyFd_ >= 0) return {};
    // Not ours to open again (the terminal of another user after su): the
    // shared description turns non-blocking until the end.
    ttyFd_ = ::fcntl(outFd, F_DUPFD_CLOEXEC, 0);
    if (ttyFd_ < 0) return base::Fail(fmt::format("terminal: dup: {}", std::strerror(errno)));
    gSharedFlags = ::fcntl(ttyFd_, F_GETFL);
    if (gSharedFlags < 0 || ::fcntl(ttyFd_, F_SETFL, gSharedFlags | O_NONBLOCK) < 0) {
      return base::Fail(fmt::format("terminal: fcntl: {}", std::strerror(errno)));
    }
    return {};
  }

  TerminalCaps terminalCaps() const {
    TerminalCaps caps;
    for (auto [field, cap] :
         {std::pair{&caps.clearScreen, clear_screen}, std::pair{&caps.clearToEnd, clr_eol},
          std::pair{&caps.attrsOff, exit_attribute_mode},
          std::pair{&caps.reverseOn, enter_reverse_mode}}) {
      if (std::string text = capString(cap); !text.empty()) *field = std::move(text);
    }
    if (cursor_address != nullptr && cursor_address != reinterpret_cast<const char*>(-1)) {
      const std::string cup = cursor_address;
      caps.moveTo = [cup](int row, int col) {
        const char* s = ::tiparm(cup.c_str(), row, col);
        return s != nullptr ? std::string(s) : std::string();
      };
    }
    caps.lastCellScrolls = auto_right_margin && !eat_newline_glitch;
    return caps;
  }

  void writable() {
    if (out_->Stalled()) {
      out_->Resume();
      paint();  // a whole screen, Invalidate came with the drop
    }
    out_->Flush();
  }

  void deliver(const Msg& msg) {
    handle(p_.app_->Update(msg));
    std::string view = p_.app_->View();
    if (view != lastView_) {
      lastView_ = std::move(view);
      paint();
    }
  }

  void paint() {
    if (out_->Stalled()) return;
    if (!out_->Write(screenText_->Frame(lastView_, size_.Width, size_.Height))) {
      screenText_->Invalidate();
    }
  }
  void handle(Cmd cmd) {
    if (cmd.IsQuit()) quit_ = true;
    if (cmd.IsTimer()) {
      const auto after = std::max(cmd.After(), std::chrono::nanoseconds(0));
      timers_.push_back({Clock::now() + after, timerSeq_++, std::move(cmd)});
    }
  }

  int timeoutMs() const {
    if (timers_.empty()) return -1;
    auto due = timers_.front().due;
    for (const Timer& t : timers_) due = std::min(due, t.due);
    const auto left = due - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking early would only wait again.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  void fireTimers() {
    const auto now = Clock::now();
    std::vector<Timer> ready;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->due <= now) {
        ready.push_back(std::move(*it));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(ready.begin(), ready.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    for (const Timer& t : ready) {
      if (quit_) return;
      deliver(t.cmd.Make());
    }
  }

  void readKeys() {
    for (;;) {
      wint_t ch = 0;
      const int rc = ::wget_wch(stdscr, &ch);
      if (rc == ERR) return;
      if (auto text = KeyText(rc == KEY_CODE_YES, static_cast<uint32_t>(ch))) {
        deliver(KeyMsg{std::move(*text)});
        if (quit_) return;
      }
    }
  }

  void takeSent() {
    drainEventFd(p_.wakeFd_);
    std::deque<Pending> taken;
    {
      std::lock_guard lock(p_.mu_);
      taken.swap(p_.pending_);
      if (p_.quitRequested_) quit_ = true;
    }
    // A sender returns once the model has seen its message; those left after
    // a quit are released by the end.
    for (Pending& m : taken) {
      if (quit_) return;
      deliver(m.msg);
      m.taken.Fire();
    }
  }

  void teardown() {
    if (!owned_) return;  // the globals belong to the program that owns the terminal
    // A terminal that is not read gets what it takes within the limits; the
    // screen's last picture goes first, so that the restoring sequences
    // alone still get their chance.
    const bool armed = gRestoreArmed.exchange(false);
    if (out_) {
      if (!out_->Drain(kScreenFlushLimit)) out_->Discard();
      if (armed) {
        out_->Resume();
        out_->Write(std::string_view(gResetSeq, gResetLen));
        out_->Drain(kRestoreLimit);
      }
      out_.reset();
    }
    if (armed) ::tcsetattr(inFd_, TCSANOW, &gSavedTermios);
    if (screen_ != nullptr) {
      ::endwin();
      ::delscreen(screen_);
      screen_ = nullptr;
    }
    if (cursesOut_ != nullptr) {
      std::fclose(cursesOut_);
      cursesOut_ = nullptr;
    }
    if (fatalInstalled_) {
      for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        ::sigaction(kFatalSignals[i], &gOldFatal[i], nullptr);
      }
      fatalInstalled_ = false;
    }
    if (winchInstalled_) {
      ::sigaction(SIGWINCH, &gOldWinch, nullptr);
      winchInstalled_ = false;
    }
    gWinchFd.store(-1);
    if (winchFd_ >= 0) {
      ::close(winchFd_);
      winchFd_ = -1;
    }
    if (ttyFd_ >= 0) {
      if (gSharedFlags >= 0) ::fcntl(ttyFd_, F_SETFL, gSharedFlags);
      gSharedFlags = -1;
      ::close(ttyFd_);
      ttyFd_ = -1;
    }
    gOwned.store(false);
    owned_ = false;
  }

  Program& p_;
  int inFd_ = -1;
  int ttyFd_ = -1;  // non-blocking, for the screen
  int winchFd_ = -1;
  bool owned_ = false;
  bool winchInstalled_ = false;
  bool fatalInstalled_ = false;
  std::FILE* cursesOut_ = nullptr;
  SCREEN* screen_ = nullptr;
  std::optional<TerminalOutput> out_;
  std::optional<Screen> screenText_;
  WindowSizeMsg size_;
  bool quit_ = false;
  std::string lastView_;  // the view the screen shows, or will once it can
  std::vector<Timer> timers_;
  uint64_t timerSeq_ = 0;
};

Program::Program(std::unique_ptr<Application> app, ProgramOptions options)
    : app_(std::move(app)), options_(options) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Program::~Program() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Status Program::Run() {
  {
    std::lock_guard lock(mu_);
    if (started_) return base::Fail("terminal: the program has already run");
    started_ = true;
  }
  base::Status result;
  if (wakeFd_ < 0) {
    result = base::Fail("terminal: cannot make the wake-up descriptor");
  } else {
    Loop loop(*this);
    result = loop.start();
    if (result) result = loop.runUntilQuit();
  }
  // Messages never taken are dropped; their senders see the end.
  {
    std::lock_guard lock(mu_);
    pending_.clear();
  }
  done_.Fire();
  return result;
}

void Program::Quit() {
  {
    std::lock_guard lock(mu_);
    quitRequested_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Program::Send(Msg msg) {
  if (done_.Fired()) return;
  task::Signal taken;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(Pending{std::move(msg), taken});
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  task::Select sel;
  sel.On(taken);
  sel.On(done_);
  sel.Wait();
}

}  // namespace tessavox::term
