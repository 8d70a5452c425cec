#pragma once

// UTF-8 one code point at a time, and the two styling escapes.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tessavox::term {

inline constexpr std::string_view kReverseOn = "\x1b[7m";
inline constexpr std::string_view kReverseOff = "\x1b[0m";

// The code point starting at byte `index` and its length in bytes; an
// invalid or cut sequence reads as U+FFFD of length 1.
std::pair<char32_t, int> DecodeRune(std::string_view text, std::size_t index);
// Surrogates and values beyond U+10FFFF become U+FFFD.
std::string EncodeRune(char32_t r);

// Terminal columns of a code point as wcwidth counts them in a UTF-8 locale
// (whatever locale the process has set): 2 for East Asian wide characters and
// emoji, 0 for combining marks, -1 for control characters (C0, DEL, C1).
int RuneWidth(char32_t r);

}  // namespace tessavox::term
