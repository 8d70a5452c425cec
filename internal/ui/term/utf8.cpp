#include "internal/ui/term/utf8.h"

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
