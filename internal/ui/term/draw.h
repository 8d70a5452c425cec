#pragma once

// One line of the view as the terminal shows it.

#include <string>
#include <string_view>
#include <vector>

namespace tessavox::term {

struct Span {
  std::wstring text;
  bool reverse = false;
};

// The line's characters in runs of one attribute, cut where the next
// character would pass `width` columns (never wrapped). ESC "[7m" turns reverse
// video on, ESC "[0m" off; other escapes up to "m" are dropped, and so are
// control characters. Widths are RuneWidth's; a zero-width character (a
// combining mark) stays with the character before it.
std::vector<Span> CutLine(std::string_view line, int width);

}  // namespace tessavox::term
