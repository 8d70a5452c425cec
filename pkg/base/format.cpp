/*
 * Turns values into the text forms used in messages and logs. It formats durations in mixed units,
 * quotes strings with escapes, escapes control characters alone, names signals, and counts, cuts
 * and pads by code point. Each string function walks its input with DecodeUTF8 and treats a size-0
 * result as one invalid byte, stepping one byte on. Quote and EscapeControls share appendEscape,
 * so a code point is escaped the same way by both.
 */
#include "pkg/base/format.h"

#include <csignal>
#include <cstdint>
#include <optional>

#include "pkg/base/utf8.h"

namespace tessavox::base {
namespace {

// Writes v / 10^prec with trailing zeros (and a bare point) removed.
std::string fraction(uint64_t v, int prec, uint64_t* rest) {
  // Digits come from least significant upward, and zeros are skipped until the first non-zero
  // digit, which drops trailing zeros. E.g. v=1500, prec=3 yields "5", then ".5", with rest 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  *rest = v;
  return digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Negates in unsigned arithmetic, so INT64_MIN maps to 2^63 without signed overflow.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Values under one second pick a single unit by size. E.g. 1'000'001 ns with prec 6 gives rest 1
  // and ".000001", shown as "1.000001ms".
  if (u < 1'000'000'000) {
    // Below one second: one unit, with a fraction.
    int prec = 0;
    const char* unit = "ns";
    if (u < 1'000) {
      out = std::to_string(u) + unit;
    } else {
      if (u < 1'000'000) {
        prec = 3;
        unit = "\u00b5s";
      } else {
        prec = 6;
        unit = "ms";
      }
      uint64_t whole = 0;
      const std::string frac = fraction(u, prec, &whole);
      out = std::to_string(whole) + frac + unit;
    }
  } else {
    uint64_t seconds = 0;
    const std::string frac = fraction(u, 9, &seconds);
    // One split at 10^9 gives the seconds and the fraction. E.g. 150 s gives "30s", and 2 minutes
    // then make "2m30s".
    out = std::to_string(seconds % 60) + frac + "s";
    const uint64_t minutes = seconds / 60;
    // Hours are reached only through minutes, so the minute and second parts always show beside
    // them, as in "1h0m0s". Hours are never folded into days.
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      const uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

namespace {

// Code points that are not graphic: controls, separators other than the
// blank, format characters, private use and non-characters.
bool isPrintable(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x0000, 0x001F},    {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
      {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  // Ranges must stay ascending and disjoint. A code point below a range's start is printable at
  // once, and one inside a range is not.
  for (const Range& range : kNotPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

}  // namespace

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Expects a value below 256; callers pass an ASCII code point or one unsigned char.
void appendHexByte(std::string& out, unsigned byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// The escape of one code point that is not kept as it is.
void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      // Code points below 0x80 use two hex digits; others use four or eight, depending on whether
      // they fit in 16 bits.
      if (r < 0x80) {
        appendHexByte(out, static_cast<unsigned>(r));
      } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
      }
  }
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedRune d = DecodeUTF8(text);
    // Invalid input is escaped one byte at a time, so each byte of a cut sequence gets its own
    // escape.
    if (d.size == 0) {
      appendHexByte(out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    // Quote and backslash are printable but still escaped, so the result stays one quoted literal.
    if (d.rune != '"' && d.rune != '\\' && isPrintable(d.rune)) {
      out.append(text.substr(0, d.size));
    } else {
      appendEscape(out, d.rune);
    }
    text.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune d = DecodeUTF8(text);
    // Invalid bytes are copied unchanged here, unlike in Quote.
    const std::size_t size = d.size == 0 ? 1 : d.size;
    if (d.size != 0 && isControl(d.rune)) {
      appendEscape(out, d.rune);
    } else {
      out.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
  return out;
}

std::string SignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return fmt::format("signal {}", signalNumber);
  }
}

std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const DecodedRune d = DecodeUTF8(text);
    text.remove_prefix(d.size == 0 ? 1 : d.size);
    ++count;
  }
  return count;
}

std::string Shorten(std::string_view text, std::size_t maxCodePoints) {
  std::size_t at = 0;
  for (std::size_t kept = 0; kept < maxCodePoints && at < text.size(); ++kept) {
    const DecodedRune d = DecodeUTF8(text.substr(at));
    at += d.size == 0 ? 1 : d.size;
  }
  // Text that fits is returned whole without the ellipsis. A limit of 0 turns any non-empty text
  // into just "…".
  if (at == text.size()) return std::string(text);
  std::string out(text.substr(0, at));
  out += "\u2026";
  return out;
}

std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = CodePointCount(text);
  // Longer text is kept whole, not cut to the width.
  if (count < width) out.append(width - count, ' ');
  return out;
}

}  // namespace tessavox::base
