/*
 * Checks the hint builder and its helpers against tables: each case gives the key, the label, the
 * exact string with escapes and the columns a terminal shows. Every hint is also measured with
 * displayLen, so the builder and the width counter must agree on what counts as an escape.
 */
#include "internal/ui/hotkey.h"

#include <gtest/gtest.h>

#include <string>

namespace tessavox::ui {
namespace {

// The reverse-on and reset escapes as the expected strings spell them; displayLen counts neither.
const std::string R = "\x1b[7m";
const std::string O = "\x1b[0m";

struct HotkeyCase {
  char32_t key;
  std::string label;
  std::string want;
  // Width in terminal columns with the escapes left out; e.g. "[", "Enter" and "]" give 1 + 5 + 1
  // = 7.
  int visible;
};

// A key found in the label, compared in lower case, reverses that letter in place and keeps the
// label's case. A key missing from the label, or a named key, goes in brackets before it, with a
// space only when the label is not empty.
TEST(HotkeyTest, Hints) {
  const HotkeyCase cases[] = {
      {U'n', "Next", R + "N" + O + "ext", 4},
      {U'N', "next", R + "n" + O + "ext", 4},
      {U'e', "Play/Pause", "Play/Paus" + R + "e" + O, 10},
      {U'x', "Quit", "[" + R + "X" + O + "] Quit", 8},
      // The label holds the key, so the label's own letter is reversed.
      {U'x', "Next", "Ne" + R + "x" + O + "t", 4},
      {U'?', "Help", "[" + R + "?" + O + "] Help", 8},
      {U'5', "Level 5", "Level " + R + "5" + O, 7},
      {hotkeyEnter, "", "[" + R + "Enter" + O + "]", 7},
      {hotkeyEnter, "save", "[" + R + "Enter" + O + "] save", 12},
      {hotkeyUpDown, "Volume", "[" + R + "↑↓" + O + "] Volume", 11},
      {hotkeySpace, "Play/Pause", "[" + R + "Space" + O + "] Play/Pause", 18},
      {hotkeyEsc, "cancel", "[" + R + "Esc" + O + "] cancel", 12},
      {hotkeyUp, "", "[" + R + "↑" + O + "]", 3},
      {hotkeyDown, "x", "[" + R + "↓" + O + "] x", 5},
      // Letters beyond ASCII fold too, and keep the label's own case.
      {U'é', "CAFÉ", "CAF" + R + "É" + O, 4},
      {U'ß', "", "[" + R + "ß" + O + "]", 3},
  };
  for (const auto& c : cases) {
    const std::string got = hotkey(c.key, c.label);
    EXPECT_EQ(got, c.want) << "label " << c.label;
    EXPECT_EQ(displayLen(got), c.visible) << "label " << c.label;
  }
}

TEST(HotkeyTest, SpecialKeyNames) {
  EXPECT_EQ(specialKeyName(hotkeyUpDown), (std::pair<std::string_view, bool>{"↑↓", true}));
  EXPECT_FALSE(specialKeyName(U'a').second);
  EXPECT_EQ(bracketPrefix("Esc"), "[" + R + "Esc" + O + "]");
}

TEST(HotkeyTest, RuneAtAndCaseFold) {
  // Multibyte characters report their byte length, 2 for é and 4 for the emoji. A lone bad byte
  // and a cut-off sequence both read as U+FFFD of length 1, so a scan always moves forward.
  EXPECT_EQ(runeAt("aé", 1), (std::pair<char32_t, int>{U'é', 2}));
  EXPECT_EQ(runeAt("a🔇", 1), (std::pair<char32_t, int>{U'🔇', 4}));
  EXPECT_EQ(runeAt("\xff", 0), (std::pair<char32_t, int>{0xFFFD, 1}));
  EXPECT_EQ(runeAt("\xe2\x96", 0), (std::pair<char32_t, int>{0xFFFD, 1}));
  EXPECT_EQ(firstCaseFoldIndex("Play/Pause", U'P'), 0);
  // The result is a byte index, not a character index: each é takes two bytes, so x starts at 4.
  EXPECT_EQ(firstCaseFoldIndex("éÉx", U'X'), 4);
  EXPECT_EQ(firstCaseFoldIndex("Next", U'z'), -1);
  EXPECT_EQ(firstCaseFoldIndex("", U'a'), -1);
}

TEST(HotkeyTest, VisibleWidth) {
  EXPECT_EQ(displayLen(R + "ab" + O), 2);
  EXPECT_EQ(displayLen(""), 0);
  // Each block character and the arrow take one column and the emoji two: 1 + 1 + 2 + 1 + 1 = 6.
  EXPECT_EQ(displayLen("█░🔇→x"), 6);  // the emoji takes two columns
  // The two wide ideographs give 4 and e gives 1, while the combining accent adds 0.
  EXPECT_EQ(displayLen("漢字e\u0301"), 5);
  EXPECT_EQ(padToColumns("漢", 3), "漢 ");
  EXPECT_EQ(padToColumns(R + "ab" + O, 4), R + "ab" + O + "  ");
  EXPECT_EQ(padToColumns("abcd", 4), "abcd");
  // Text already at or past the width comes back as it was.
  EXPECT_EQ(padToColumns("abcdef", 4), "abcdef");
  // Padding counts columns, not bytes: é is two bytes but one column, so two blanks follow it.
  EXPECT_EQ(padToColumns("é", 3), "é  ");
}

}  // namespace
}  // namespace tessavox::ui
