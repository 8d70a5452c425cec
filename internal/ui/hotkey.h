#pragma once

// Key hints with the key in reverse video, and widths that skip the escapes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/ui/term/utf8.h"

namespace tessavox::ui {

using term::kReverseOff;
using term::kReverseOn;

// Keys without a printable character, from the private-use range.
inline constexpr char32_t hotkeySpace = U'\uE000';
inline constexpr char32_t hotkeyUp = U'\uE001';
inline constexpr char32_t hotkeyDown = U'\uE002';
inline constexpr char32_t hotkeyUpDown = U'\uE003';
inline constexpr char32_t hotkeyEnter = U'\uE004';
inline constexpr char32_t hotkeyEsc = U'\uE005';

std::string hotkey(char32_t key, std::string_view label);
// The name and true for the six named keys; empty and false otherwise.
std::pair<std::string_view, bool> specialKeyName(char32_t key);
std::string bracketPrefix(std::string_view name);
// The character starting at byte `index` and its length in bytes; an invalid
// byte reads as U+FFFD of length 1.
std::pair<char32_t, int> runeAt(std::string_view text, std::size_t index);
// Byte index of the first character whose lower case equals the key's, or -1.
int firstCaseFoldIndex(std::string_view text, char32_t key);
int displayLen(std::string_view text);
std::string padRight(std::string_view text, int width);

}  // namespace tessavox::ui
