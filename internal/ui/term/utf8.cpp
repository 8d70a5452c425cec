/*
 * Wraps the base UTF-8 routines, turning a failed decode or an index past the end into U+FFFD one
 * byte long. RuneWidth asks wcwidth under a C.UTF-8 locale, created once, so the process locale
 * does not affect the result.
 */
#include "internal/ui/term/utf8.h"

#include <locale.h>
#include <wchar.h>

#include "pkg/base/utf8.h"

namespace tessavox::term {

std::string EncodeRune(char32_t r) { return base::EncodeUTF8(r); }

std::pair<char32_t, int> DecodeRune(std::string_view text, std::size_t index) {
  if (index >= text.size()) return {0xFFFD, 1};
  const base::DecodedRune d = base::DecodeUTF8(text.substr(index));
  if (d.size == 0) return {0xFFFD, 1};
  return {d.rune, static_cast<int>(d.size)};
}

}  // namespace tessavox::term

namespace tessavox::term {

int RuneWidth(char32_t r) {
  // C0, DEL and C1 give -1, and printable ASCII gives 1, before any locale work.
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return -1;
  if (r < 0x7F) return 1;
  static const locale_t utf8 =
      ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without C.UTF-8, every other code point counts as one column.
  if (utf8 == static_cast<locale_t>(nullptr)) return 1;
  // The locale is switched for this thread only, and only for the call.
  const locale_t previous = ::uselocale(utf8);
  const int w = ::wcwidth(static_cast<wchar_t>(r));
  ::uselocale(previous);
  return w;
}

}  // namespace tessavox::term
