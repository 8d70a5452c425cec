#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessavox::base {

struct DecodedRune {
  char32_t rune = 0;
  std::size_t size = 0;  // 0 when the front of the text is not valid UTF-8
};

// The code point at the front of `text`. Overlong forms, surrogates, values
// beyond U+10FFFF and cut sequences are not valid.
DecodedRune DecodeUTF8(std::string_view text);

// Surrogates and values beyond U+10FFFF become U+FFFD.
std::string EncodeUTF8(char32_t rune);

}  // namespace tessavox::base
