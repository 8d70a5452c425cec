#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

// Helpers that print values the way the system's log lines and messages show
// them: "%v" and "%q" forms, and widths counted in code points.
namespace tessavox::base {

// Shortest unit form: 0s, 1ns, 1.5µs, 50ms, 1.5s, 2m30s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Double-quoted with backslash escapes; printable Unicode is kept, control
// characters, non-printable code points and invalid UTF-8 bytes are escaped.
std::string Quote(std::string_view text);

// `text` with its C0 and C1 control characters escaped as Quote escapes
// them, and everything else kept: a value from outside can neither end a
// log line nor drive the terminal that shows it.
std::string EscapeControls(std::string_view text);

inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// "interrupt", "terminated", else "signal N".
std::string SignalName(int signalNumber);

// "[a b c]" from any range of values that fmt can print.
template <class Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// Number of Unicode code points (invalid bytes count one each).
std::size_t CodePointCount(std::string_view text);

// The first `maxCodePoints` code points of `text`, and "…" after them when
// there were more. Values from a server (titles, names) are logged so,
// whatever their size.
inline constexpr std::size_t kLoggedValueMax = 256;
std::string Shorten(std::string_view text, std::size_t maxCodePoints = kLoggedValueMax);

// "%-*s": left-aligned, padded with blanks to `width` code points.
std::string PadRight(std::string_view text, std::size_t width);

}  // namespace tessavox::base
