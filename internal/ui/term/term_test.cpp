#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "internal/ui/term/draw.h"
#include "internal/ui/term/keys.h"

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
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  struct Case {
    std::string line;
    int width;
    std::string want;  // reverse runs in brackets, non-ASCII as #
  };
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
      {"", 10, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flatten(CutLine(c.line, c.width)), c.want) << c.line << " @" << c.width;
  }
}

}  // namespace
}  // namespace tessavox::term
