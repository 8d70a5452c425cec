/*
 * Builds the bytes that bring the terminal from the last frame sent to a new one. Frame splits the
 * view into exactly `rows` lines and renders each through row. It then either clears and redraws
 * everything (on the first frame or after Invalidate) or rewrites only the rows that differ from
 * sent_. sent_ then holds the rendered rows for the next comparison, and full_ is cleared after
 * every frame.
 */
#include "internal/ui/term/screen.h"

#include <fmt/format.h>

#include "internal/ui/term/draw.h"
#include "internal/ui/term/utf8.h"

namespace tessavox::term {

Screen::Screen(TerminalCaps caps) : caps_(std::move(caps)) {
  if (!caps_.moveTo) {
    // ANSI cursor addresses count from 1, so row 0, column 0 becomes ESC[1;1H.
    caps_.moveTo = [](int r, int c) { return fmt::format("\x1b[{};{}H", r + 1, c + 1); };
  }
}

std::string Screen::row(std::string_view line, int cols, bool last) const {
  std::string out;
  // On a scrolling last row the width loses a column: with cols 4, "efgh" is cut to "efg".
  for (const Span& s : CutLine(line, last && caps_.lastCellScrolls ? cols - 1 : cols)) {
    if (s.reverse) out += caps_.reverseOn;
    for (const wchar_t c : s.text) out += EncodeRune(static_cast<char32_t>(c));
    if (s.reverse) out += caps_.attrsOff;
  }
  return out;
}

std::string Screen::Frame(std::string_view view, int cols, int rows) {
  std::vector<std::string> next;
  next.reserve(static_cast<std::size_t>(std::max(rows, 0)));
  std::size_t pos = 0;
  for (int y = 0; y < rows; ++y) {
    std::string_view line;
    if (pos < view.size()) {
      std::size_t end = view.find('\n', pos);
      if (end == std::string_view::npos) end = view.size();
      line = view.substr(pos, end - pos);
      pos = end + 1;
    }
    next.push_back(row(line, cols, y == rows - 1));
  }

  std::string out;
  if (full_) {
    out = caps_.attrsOff + caps_.clearScreen;
    for (std::size_t y = 0; y < next.size(); ++y) {
      // The screen was just cleared, so empty rows need nothing sent.
      if (next[y].empty()) continue;
      out += caps_.moveTo(static_cast<int>(y), 0);
      out += next[y];
    }
  } else {
    for (std::size_t y = 0; y < next.size(); ++y) {
      // A row past the end of sent_ has nothing to match and is always sent.
      if (y < sent_.size() && sent_[y] == next[y]) continue;
      // Cleared first: a row that fills the last column leaves the cursor
      // there, where clearing would take that column too.
      out += caps_.moveTo(static_cast<int>(y), 0);
      out += caps_.clearToEnd;
      out += next[y];
    }
  }
  sent_ = std::move(next);
  full_ = false;
  return out;
}

}  // namespace tessavox::term
