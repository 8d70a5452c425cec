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
#include <vector>

#include "internal/ui/term/draw.h"
#include "internal/ui/term/keys.h"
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

// Appends a terminfo string without its "$<..>" padding.
void appendCap(const char* cap) {
  if (cap == nullptr || cap == reinterpret_cast<const char*>(-1)) return;
  for (const char* p = cap; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end != nullptr) {
        p = end;
        continue;
      }
    }
    if (gResetLen < sizeof gResetSeq) gResetSeq[gResetLen++] = *p;
  }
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
// the task that called Run.
class Program::Loop {
 public:
  explicit Loop(Program& p) : p_(p) {}
  ~Loop() { teardown(); }

  base::Status start() {
    inFd_ = ::fileno(p_.options_.input);
    outFd_ = ::fileno(p_.options_.output);
    if (inFd_ < 0 || outFd_ < 0 || ::isatty(inFd_) == 0) {
      return base::Fail("terminal: input is not a terminal");
    }
    if (gOwned.exchange(true)) return base::Fail("terminal: another program owns the terminal");
    owned_ = true;
    std::setlocale(LC_ALL, "");
    if (::tcgetattr(inFd_, &gSavedTermios) != 0) {
      return base::Fail(fmt::format("terminal: tcgetattr: {}", std::strerror(errno)));
    }
    gInFd = inFd_;
    gOutFd = outFd_;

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

    screen_ = ::newterm(nullptr, p_.options_.output, p_.options_.input);
    if (screen_ == nullptr) return base::Fail("terminal: cannot set up the terminal");
    ::set_term(screen_);
    ::raw();
    ::noecho();
    ::keypad(stdscr, TRUE);
    ::nodelay(stdscr, TRUE);
    ::set_escdelay(25);
    ::curs_set(0);
    // Terminals that ignore the keypad mode send the cursor keys' other form.
    for (const auto& [seq, code] : {std::pair{"\x1b[A", KEY_UP}, std::pair{"\x1b[B", KEY_DOWN},
                                    std::pair{"\x1b[C", KEY_RIGHT}, std::pair{"\x1b[D", KEY_LEFT},
                                    std::pair{"\x1b[H", KEY_HOME}, std::pair{"\x1b[F", KEY_END},
                                    std::pair{"\x1bOA", KEY_UP}, std::pair{"\x1bOB", KEY_DOWN},
                                    std::pair{"\x1bOC", KEY_RIGHT}, std::pair{"\x1bOD", KEY_LEFT},
                                    std::pair{"\x1bOH", KEY_HOME}, std::pair{"\x1bOF", KEY_END}}) {
      if (::key_defined(seq) == 0) ::define_key(seq, code);
    }
    ::doupdate();

    gResetLen = 0;
    appendCap(exit_attribute_mode);
    appendCap(keypad_local);
    appendCap(cursor_normal);
    appendCap(exit_ca_mode);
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
    return {};
  }

  base::Status run() {
    handle(p_.app_->Init());
    deliver(readSize(outFd_));
    while (!quit_) {
      if (dirty_) {
        ::doupdate();
        dirty_ = false;
      }
      pollfd fds[3] = {{inFd_, POLLIN, 0}, {p_.wakeFd_, POLLIN, 0}, {winchFd_, POLLIN, 0}};
      const int rc = ::poll(fds, 3, timeoutMs());
      if (rc < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("terminal: poll: {}", std::strerror(errno)));
      }
      if ((fds[2].revents & POLLIN) != 0) {
        drainEventFd(winchFd_);
        const WindowSizeMsg size = readSize(outFd_);
        ::resizeterm(size.Height, size.Width);
        lastView_.clear();  // resizeterm cleared the window
        deliver(size);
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

  void deliver(const Msg& msg) {
    handle(p_.app_->Update(msg));
    std::string view = p_.app_->View();
    if (view != lastView_) {
      paint(view);
      lastView_ = std::move(view);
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

  void paint(const std::string& view) {
    ::werase(stdscr);
    int y = 0;
    std::size_t pos = 0;
    while (pos < view.size() && y < LINES) {
      std::size_t end = view.find('\n', pos);
      if (end == std::string::npos) end = view.size();
      ::wmove(stdscr, y, 0);
      for (const Span& s : CutLine(std::string_view(view).substr(pos, end - pos), COLS)) {
        ::wattrset(stdscr, s.reverse ? A_REVERSE : A_NORMAL);
        // At the bottom-right corner curses reports an error after drawing.
        ::waddnwstr(stdscr, s.text.c_str(), static_cast<int>(s.text.size()));
      }
      ::wattrset(stdscr, A_NORMAL);
      pos = end + 1;
      ++y;
    }
    ::wnoutrefresh(stdscr);
    dirty_ = true;
  }

  void teardown() {
    if (!owned_) return;  // the globals belong to the program that owns the terminal
    if (screen_ != nullptr) {
      ::endwin();
      ::delscreen(screen_);
      screen_ = nullptr;
    }
    gRestoreArmed.store(false);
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
    gOwned.store(false);
    owned_ = false;
  }

  Program& p_;
  int inFd_ = -1;
  int outFd_ = -1;
  int winchFd_ = -1;
  bool owned_ = false;
  bool winchInstalled_ = false;
  bool fatalInstalled_ = false;
  SCREEN* screen_ = nullptr;
  bool quit_ = false;
  bool dirty_ = false;
  std::string lastView_;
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
    if (result) result = loop.run();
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
