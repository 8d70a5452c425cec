/*
 * Splits one line of view text into runs that share one reverse-video state, decoding it character
 * by character and counting columns with RuneWidth until the next character would pass the width.
 */
#include "internal/ui/term/draw.h"

#include "internal/ui/term/utf8.h"

namespace tessavox::term {

std::vector<Span> CutLine(std::string_view line, int width) {
  std::vector<Span> spans;
  bool reverse = false;
  int used = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      // An escape with no following 'm' takes the rest of the line, so nothing after it is shown.
      const std::size_t end = line.find('m', i);
      const std::string_view seq =
          line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i + 1);
      if (seq == kReverseOn) reverse = true;
      if (seq == kReverseOff) reverse = false;
      i += seq.size();
      continue;
    }
    const auto [r, len] = DecodeRune(line, i);
    i += static_cast<std::size_t>(len);
    const int w = RuneWidth(r);
    // Negative widths (controls) are dropped, and so is a zero-width character at column 0, which
    // has nothing before it to join.
    if (w < 0 || (w == 0 && used == 0)) continue;
    if (used + w > width) break;
    used += w;
    if (spans.empty() || spans.back().reverse != reverse) spans.push_back(Span{{}, reverse});
    spans.back().text += static_cast<wchar_t>(r);
  }
  return spans;
}

}  // namespace tessavox::term
