#pragma once

// Key hints with the key in reverse video, and widths in terminal columns
// that skip the escapes.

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
// Terminal columns of the text, its escapes ESC ... "m" not counted.
int displayLen(std::string_view text);
// Blanks up to `width` columns; never cuts.
std::string padToColumns(std::string_view text, int width);
// The longest front of an escape-free text that fits in `columns` columns;
// never splits a character, and a wide one that would pass the bound stays out.
std::string_view fitColumns(std::string_view text, int columns);
// The text with each control character (C0, DEL, C1) and each byte that is
// not UTF-8 shown as U+FFFD, for text from outside (the server, the sound
// system) that must not move the cursor or start an escape.
std::string printableText(std::string_view text);

}  // namespace tessavox::ui
