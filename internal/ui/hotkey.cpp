/*
 * Formats key hints for the dashboard and measures terminal text. hotkey either brackets a key's
 * name in reverse video or, when the key's letter occurs in the label, highlights that letter in
 * place. The width helpers skip escape sequences and count columns per rune, so padding and
 * cutting line up with what the terminal shows.
 */
#include "internal/ui/hotkey.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "internal/ui/term/utf8.h"
#include "pkg/base/utf8.h"

namespace tessavox::ui {
namespace {

// Unicode character classes and case maps without touching the process's
// locale, so the hints do not depend on what the program has set.
locale_t unicodeLocale() {
  // Made once and never freed; if C.UTF-8 cannot be made the handle is null, and non-ASCII runes
  // are then treated as neither letters nor digits and keep their case.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isLetterOrDigit(char32_t r) {
  // ASCII is decided without the locale, so plain letters and digits work even when no locale
  // could be made.
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return iswalpha_l(static_cast<wint_t>(r), loc) || iswdigit_l(static_cast<wint_t>(r), loc);
}

char32_t toLower(char32_t r) {
  // 32 is the gap between ASCII upper and lower case, e.g. 'K' (75) becomes 'k' (107).
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

std::string withLabel(std::string prefix, std::string_view label) {
  if (!label.empty()) {
    prefix += ' ';
    prefix += label;
  }
  return prefix;
}

}  // namespace

std::pair<char32_t, int> runeAt(std::string_view text, std::size_t index) {
  return term::DecodeRune(text, index);
}

std::pair<std::string_view, bool> specialKeyName(char32_t key) {
  switch (key) {
    case hotkeySpace:
      return {"Space", true};
    case hotkeyUp:
      return {"↑", true};
    case hotkeyDown:
      return {"↓", true};
    case hotkeyUpDown:
      return {"↑↓", true};
    case hotkeyEnter:
      return {"Enter", true};
    case hotkeyEsc:
      return {"Esc", true};
    default:
      return {"", false};
  }
}

std::string bracketPrefix(std::string_view name) {
  std::string out = "[";
  out += kReverseOn;
  out += name;
  out += kReverseOff;
  out += ']';
  return out;
}

int firstCaseFoldIndex(std::string_view text, char32_t key) {
  const char32_t want = toLower(key);
  for (std::size_t i = 0; i < text.size();) {
    const auto [r, len] = runeAt(text, i);
    // Returns a byte offset, not a rune count, so the caller can cut the label there; e.g. key 'q'
    // in "Quit" matches at 0.
    if (toLower(r) == want) return static_cast<int>(i);
    i += static_cast<std::size_t>(len);
  }
  return -1;
}

std::string hotkey(char32_t key, std::string_view label) {
  if (const auto [name, named] = specialKeyName(key); named) {
    return withLabel(bracketPrefix(name), label);
  }
  // Keys that are not letters or digits are shown bracketed as themselves, without searching the
  // label.
  if (!isLetterOrDigit(key)) return withLabel(bracketPrefix(term::EncodeRune(key)), label);
  const int at = firstCaseFoldIndex(label, key);
  // A letter absent from the label is shown bracketed in upper case before it, e.g. key 'x' with
  // label "save" gives [X] save.
  if (at < 0) return withLabel(bracketPrefix(term::EncodeRune(toUpper(key))), label);
  const auto index = static_cast<std::size_t>(at);
  // The highlight spans the whole rune at that offset, so a multi-byte letter is never split.
  const auto len = static_cast<std::size_t>(runeAt(label, index).second);
  std::string out(label.substr(0, index));
  out += kReverseOn;
  out += label.substr(index, len);
  out += kReverseOff;
  out += label.substr(index + len);
  return out;
}

int displayLen(std::string_view text) {
  int n = 0;
  bool inEscape = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [r, len] = runeAt(text, i);
    i += static_cast<std::size_t>(len);
    // An escape sequence is taken to run up to its 'm', which fits the reverse-video codes used
    // here; its runes take no columns.
    if (inEscape) {
      if (r == 'm') inEscape = false;
    } else if (r == 0x1B) {
      inEscape = true;
    } else {
      // Runes of negative width count as zero columns.
      n += std::max(term::RuneWidth(r), 0);
    }
  }
  return n;
}

std::string padToColumns(std::string_view text, int width) {
  std::string out(text);
  const int have = displayLen(text);
  if (have < width) out.append(static_cast<std::size_t>(width - have), ' ');
  return out;
}

std::string_view fitColumns(std::string_view text, int columns) {
  int used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [r, len] = runeAt(text, i);
    const int w = std::max(term::RuneWidth(r), 0);
    // Stops before a rune that would overflow, so a wide character at the edge is left out rather
    // than split.
    if (used + w > columns) break;
    used += w;
    i += static_cast<std::size_t>(len);
  }
  return text.substr(0, i);
}

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeUTF8(text.substr(i));
    // An undecodable byte is skipped on its own and a rune of negative width is skipped whole,
    // each shown as one U+FFFD mark.
    if (d.size == 0 || term::RuneWidth(d.rune) < 0) {
      out += "\uFFFD";
      i += d.size == 0 ? 1 : d.size;
      continue;
    }
    out.append(text.substr(i, d.size));
    i += d.size;
  }
  return out;
}

}  // namespace tessavox::ui
