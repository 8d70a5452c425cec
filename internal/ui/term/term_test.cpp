/*
 * Tests key naming, line cutting, column widths, the row-diffing screen and the non-blocking
 * output. The table tests check KeyText, CutLine and RuneWidth one case at a time. The Screen
 * tests use plainCaps so that every control string shows up as a short readable marker. The
 * TerminalOutput tests use a non-blocking pipe shrunk to one page, so a single write fills it and
 * waiting, dropping and draining can be watched byte for byte.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <string>

#include "internal/ui/term/draw.h"
#include "internal/ui/term/keys.h"
#include "internal/ui/term/screen.h"
#include "internal/ui/term/terminal_output.h"
#include "internal/ui/term/utf8.h"

// Set before curses.h so that its declarations are the wide-character ones and its functions are
// not replaced by macros.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace tessavox::term {
namespace {

TEST(KeyTextTest, Table) {
  struct Case {
    bool isKeyCode;
    uint32_t value;
    std::optional<std::string> want;
  };
  // Bytes 1 to 26 are named as ctrl plus a letter. The C1 byte 0x85, KEY_RESIZE and the function
  // keys have no name.
  const Case cases[] = {
      {false, 'a', "a"},
      {false, 'Q', "Q"},
      {false, ' ', " "},
      {false, U'é', "é"},
      {false, U'🔇', "🔇"},
      {false, 3, "ctrl+c"},
      {false, 1, "ctrl+a"},
      {false, 26, "ctrl+z"},
      {false, '\t', "tab"},
      {false, '\r', "enter"},
      {false, '\n', "enter"},
      {false, 27, "esc"},
      {false, 127, "backspace"},
      {false, 0x85, std::nullopt},
      {true, KEY_UP, "up"},
      {true, KEY_DOWN, "down"},
      {true, KEY_LEFT, "left"},
      {true, KEY_RIGHT, "right"},
      {true, KEY_ENTER, "enter"},
      {true, KEY_BACKSPACE, "backspace"},
      {true, KEY_PPAGE, "pgup"},
      {true, KEY_NPAGE, "pgdown"},
      {true, KEY_HOME, "home"},
      {true, KEY_END, "end"},
      {true, KEY_RESIZE, std::nullopt},
      {true, KEY_F(1), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyText(c.isKeyCode, c.value), c.want) << c.isKeyCode << " " << c.value;
  }
}

// Reverse runs are shown in brackets and any non-ASCII character as '#', so the expected strings
// stay plain ASCII whatever the locale.
std::string flatten(const std::vector<Span>& spans) {
  std::string out;
  for (const auto& s : spans) {
    out += s.reverse ? "[" : "";
    for (wchar_t c : s.text) out += c < 0x80 ? static_cast<char>(c) : '#';
    out += s.reverse ? "]" : "";
  }
  return out;
}

TEST(CutLineTest, AttributesAndTheTerminalEdge) {
  // The cuts are checked under a UTF-8 LC_CTYPE, and the test stops if that locale is missing.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  struct Case {
    std::string line;
    int width;
    std::string want;  // reverse runs in brackets, non-ASCII as #
  };
  // For "ab🔇c" at width 3, a and b take two columns and the emoji would need columns 3 and 4, so
  // the cut stops before it. The styling escape ESC[1m and the control byte 0x01 are dropped,
  // while reverse video survives as a span.
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"abcdef", 4, "abcd"},
      {"a\x1b[7mb\x1b[0mc", 10, "a[b]c"},
      {"\x1b[7mabcdef\x1b[0m", 3, "[abc]"},
      {"│ x │", 5, "# x #"},
      {"│ x │", 4, "# x "},
      // A wide character that would straddle the edge is left out.
      {"ab🔇c", 3, "ab"},
      {"ab🔇c", 4, "ab#"},
      {"a\x1b[1mb", 10, "ab"},
      {"a\x01"
       "b",
       10, "ab"},
      // Wide characters take two columns, combining marks none.
      {"漢字x", 4, "##"},
      {"漢字x", 5, "##x"},
      {"e\u0301e\u0301", 2, "e#e#"},
      {"\u0301a", 2, "a"},
      {"", 10, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flatten(CutLine(c.line, c.width)), c.want) << c.line << " @" << c.width;
  }
}

TEST(RuneWidthTest, ColumnsWhateverTheLocale) {
  // The process locale is set to "C" to show the widths do not depend on it.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  const std::pair<char32_t, int> cases[] = {
      {U'a', 1},  {U'é', 1},          {U'│', 1},  {U'…', 1},  {U'\u0301', 0}, {U'\u200D', 0},
      {U'漢', 2}, {U'\U0001F3B5', 2}, {U'🔇', 2},  {0x00, -1}, {U'\n', -1},    {0x1B, -1},
      {0x7F, -1}, {0x85, -1},         {0x9F, -1}, {0xA0, 1},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(RuneWidth(r), want) << static_cast<uint32_t>(r);
}

// Rows as the terminal is told them: "@row" for a cursor move, "~" for a
// clear to the row's end, "#" for a clear of the screen.
TerminalCaps plainCaps() {
  TerminalCaps caps;
  caps.clearScreen = "#";
  caps.clearToEnd = "~";
  caps.attrsOff = "";
  caps.reverseOn = "";
  caps.moveTo = [](int row, int col) {
    return "@" + std::to_string(row) + "," + std::to_string(col);
  };
  return caps;
}

TEST(ScreenTest, SendsOnlyTheRowsThatChanged) {
  Screen screen(plainCaps());
  // The first frame is full: a clear, then a move and the text for each non-empty row. Row 2 is
  // empty, so it is skipped. The same view again sends nothing.
  EXPECT_EQ(screen.Frame("ab\ncd\n", 4, 3), "#@0,0ab@1,0cd");
  EXPECT_EQ(screen.Frame("ab\ncd\n", 4, 3), "");
  EXPECT_EQ(screen.Frame("ab\nce\nf", 4, 3), "@1,0~ce@2,0~f");
  // Rows 1 and 2 become empty, so each gets a move and a clear to the row's end with no text.
  EXPECT_EQ(screen.Frame("ab", 4, 3), "@1,0~@2,0~");
  // Cut at the terminal's edge, and only the terminal's rows.
  EXPECT_EQ(screen.Frame("abcdef\n\n\nzzz", 4, 3), "@0,0~abcd");
  screen.Invalidate();
  // Row 0 matches what was sent, yet it is redrawn after the clear.
  EXPECT_EQ(screen.Frame("abcdef", 4, 3), "#@0,0abcd");
}

TEST(ScreenTest, TheBottomRightCellStaysFreeWhereItWouldScroll) {
  TerminalCaps caps = plainCaps();
  caps.lastCellScrolls = true;
  Screen screen(caps);
  EXPECT_EQ(screen.Frame("abcd\nefgh", 4, 2), "#@0,0abcd@1,0efg");
}

TEST(ScreenTest, ReverseVideoIsEndedOnTheRow) {
  TerminalCaps caps = plainCaps();
  caps.attrsOff = "]";
  caps.reverseOn = "[";
  Screen screen(caps);
  // A full frame starts with attrsOff. The unclosed reverse run "ef" is still ended with "]" at
  // the end of its row.
  EXPECT_EQ(screen.Frame("a\x1b[7mbc\x1b[0md\n\x1b[7mef", 10, 2), "]#@0,0a[bc]d@1,0[ef]");
}

// A pipe of one page stands for a terminal whose reader has stopped.
class TerminalOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    // F_SETPIPE_SZ returns the capacity actually set, which may be rounded up, so the tests use
    // that value instead of 4096.
    capacity_ = static_cast<std::size_t>(::fcntl(fds_[1], F_SETPIPE_SZ, 4096));
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string readAll() {
    std::string out;
    char buf[4096];
    // Both pipe ends are non-blocking, so read fails instead of waiting once the pipe is empty,
    // and that ends the loop.
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int fds_[2];
  std::size_t capacity_ = 0;
};

TEST_F(TerminalOutputTest, WaitsUpToTheLimitThenDropsUntilResumed) {
  TerminalOutput out(fds_[1], 1000);
  // Nothing waited before, so the 600 bytes of 'b' are queued even though the pipe is full. With
  // 600 waiting, another 600 would make 1200, above the limit of 1000, so everything waiting is
  // discarded and the output stays stalled, dropping even "d".
  EXPECT_TRUE(out.Write(std::string(capacity_, 'a')));  // the pipe is full now
  EXPECT_FALSE(out.WantsWritable());
  EXPECT_TRUE(out.Write(std::string(600, 'b')));
  EXPECT_EQ(out.Waiting(), 600U);
  EXPECT_TRUE(out.WantsWritable());
  EXPECT_FALSE(out.Write(std::string(600, 'c')));  // 1200 would wait: all dropped
  EXPECT_EQ(out.Waiting(), 0U);
  EXPECT_TRUE(out.Stalled());
  EXPECT_TRUE(out.WantsWritable());
  EXPECT_FALSE(out.Write("d"));

  EXPECT_EQ(readAll(), std::string(capacity_, 'a'));
  out.Resume();
  // One write beyond the limit is taken when nothing waits.
  EXPECT_TRUE(out.Write(std::string(capacity_ + 2000, 'e')));
  EXPECT_EQ(out.Waiting(), 2000U);
  // No one reads, so the pipe stays full and Drain runs out of time. Once readAll empties it, the
  // next Drain writes the remaining 2000.
  EXPECT_FALSE(out.Drain(std::chrono::milliseconds(20)));
  EXPECT_EQ(readAll(), std::string(capacity_, 'e'));
  EXPECT_TRUE(out.Drain(std::chrono::milliseconds(20)));
  EXPECT_EQ(readAll(), std::string(2000, 'e'));
  EXPECT_FALSE(out.WantsWritable());
}

TEST_F(TerminalOutputTest, AClosedReaderEndsTheOutput) {
  TerminalOutput out(fds_[1], 1000);
  ::close(fds_[0]);
  // fds_[0] is pointed at a valid descriptor so that TearDown has something to close.
  fds_[0] = ::open("/dev/null", O_RDONLY);
  // A hung-up terminal fails with EIO; a pipe fails alike once SIGPIPE is
  // ignored.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // The write fails with EPIPE, which marks the output broken and discards "abc". Write still
  // reports success because this is not a drop.
  EXPECT_TRUE(out.Write("abc"));
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(out.WantsWritable());
  // Broken output counts as drained at once, even with a zero limit.
  EXPECT_TRUE(out.Drain(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tessavox::term
