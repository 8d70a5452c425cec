/*
 * Turns what curses' wget_wch returns into the loop's key names: function-key codes through a
 * table, control bytes into named keys or "ctrl+" letters, and any other character into its UTF-8
 * text.
 */
#include "internal/ui/term/keys.h"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

#include "internal/ui/term/utf8.h"

namespace tessavox::term {

std::optional<std::string> KeyText(bool isKeyCode, uint32_t value) {
  if (isKeyCode) {
    switch (value) {
      case KEY_UP:
        return "up";
      case KEY_DOWN:
        return "down";
      case KEY_LEFT:
        return "left";
      case KEY_RIGHT:
        return "right";
      case KEY_ENTER:
        return "enter";
      case KEY_BACKSPACE:
        return "backspace";
      case KEY_PPAGE:
        return "pgup";
      case KEY_NPAGE:
        return "pgdown";
      case KEY_HOME:
        return "home";
      case KEY_END:
        return "end";
      default:
        return std::nullopt;  // KEY_RESIZE among them: sizes come from SIGWINCH
    }
  }
  switch (value) {
    case 0:
      return "ctrl+@";
    case '\t':
      return "tab";
    case '\r':
    case '\n':
      return "enter";
    case 0x1B:
      return "esc";
    case 0x7F:
      return "backspace";
    case 0x1C:
      return "ctrl+\\";
    case 0x1D:
      return "ctrl+]";
    case 0x1E:
      return "ctrl+^";
    case 0x1F:
      return "ctrl+_";
    default:
      break;
  }
  // Only 0x01 to 0x1A reach here, since the cases above take the rest; 0x03 gives 'a' + 3 - 1 =
  // 'c', so "ctrl+c".
  if (value < 0x20) return "ctrl+" + std::string(1, static_cast<char>('a' + value - 1));
  // C1 control characters (0x80 to 0x9F) produce no key.
  if (value >= 0x80 && value < 0xA0) return std::nullopt;
  return EncodeRune(static_cast<char32_t>(value));
}

}  // namespace tessavox::term
