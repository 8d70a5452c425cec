#pragma once

// What the terminal shows, kept so that only changed rows are sent again.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessavox::term {

// The control strings a frame is made of; ANSI unless terminfo says otherwise.
struct TerminalCaps {
  std::string clearScreen = "\x1b[H\x1b[2J";
  std::string clearToEnd = "\x1b[K";  // of the row, from the cursor
  std::string attrsOff = "\x1b[0m";
  std::string reverseOn = "\x1b[7m";
  // Row and column from 0.
  std::function<std::string(int row, int col)> moveTo;
  // Auto margins without the newline glitch: drawing the bottom-right cell
  // scrolls the screen, so the last row keeps its last column free.
  bool lastCellScrolls = false;
};

class Screen {
 public:
  explicit Screen(TerminalCaps caps);

  // The bytes that turn what was sent last into `view` (lines of text with
  // the two reverse-video escapes) on a terminal of cols x rows.
  std::string Frame(std::string_view view, int cols, int rows);
  // The next frame clears and draws everything: after a resize, or when
  // output was lost.
  void Invalidate() { full_ = true; }

 private:
  std::string row(std::string_view line, int cols, bool last) const;

  TerminalCaps caps_;
  std::vector<std::string> sent_;  // each row's text as sent
  bool full_ = true;
};

}  // namespace tessavox::term
