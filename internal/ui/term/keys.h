#pragma once

// Key texts of what curses reads.

#include <cstdint>
#include <optional>
#include <string>

namespace tessavox::term {

// `isKeyCode` is true when curses returned a function-key code (KEY_CODE_YES)
// and false for a character. nullopt for what the loop ignores.
std::optional<std::string> KeyText(bool isKeyCode, uint32_t value);

}  // namespace tessavox::term
