#pragma once

// Messages and commands of the model/update/view loop.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace tessavox::term {

// Any value; a model tells kinds apart with std::any_cast.
using Msg = std::any;

// A key press: a printable key is its character (UTF-8, case kept), the
// space bar " ", named keys "up", "enter", "esc", "ctrl+c", "pgup" and so on.
struct KeyMsg {
  std::string Key;
  const std::string& String() const { return Key; }
};

// The terminal's size, on start and after every change.
struct WindowSizeMsg {
  int32_t Width = 0;
  int32_t Height = 0;
};

// What Update asks the loop to do next: nothing, quit, or deliver a made
// message once after a duration.
class Cmd {
 public:
  Cmd() = default;

  static Cmd Quit() {
    Cmd c;
    c.kind_ = Kind::kQuit;
    return c;
  }
  static Cmd Timer(std::chrono::nanoseconds after, std::function<Msg()> make) {
    Cmd c;
    c.kind_ = Kind::kTimer;
    c.after_ = after;
    c.make_ = std::move(make);
    return c;
  }

  explicit operator bool() const { return kind_ != Kind::kNone; }
  bool IsQuit() const { return kind_ == Kind::kQuit; }
  bool IsTimer() const { return kind_ == Kind::kTimer; }
  std::chrono::nanoseconds After() const { return after_; }
  // The timer's message; empty for other commands.
  Msg Make() const { return make_ ? make_() : Msg{}; }

 private:
  enum class Kind { kNone, kQuit, kTimer };
  Kind kind_ = Kind::kNone;
  std::chrono::nanoseconds after_{0};
  std::function<Msg()> make_;
};

}  // namespace tessavox::term
