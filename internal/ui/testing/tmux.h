#pragma once

// A private tmux server with one detached session, for tests that look at a
// program in a real terminal.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace tessavox::ui::testing {

class Tmux {
 public:
  // A session of cols x rows running `command` under /bin/sh.
  static base::Result<std::unique_ptr<Tmux>> Start(int cols, int rows, const std::string& command);
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  ~Tmux();  // kills the server

  // The pane's text; with escapes, its attributes as escape sequences.
  base::Result<std::string> Capture(bool escapes = false) const;
  // tmux key names ("Up", "Space", "Enter") or literal characters.
  base::Status SendKeys(const std::vector<std::string>& keys) const;
  base::Status Resize(int cols, int rows) const;
  // A format of display-message, such as "#{alternate_on}".
  base::Result<std::string> Display(const std::string& format) const;

  // Captures until `done` accepts the text or `patience` has passed; the last
  // text either way. tmux tells nobody when a pane changes, so this looks
  // again every 20 ms.
  std::string WaitFor(const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds patience, bool escapes = false) const;

 private:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  base::Result<std::string> run(std::vector<std::string> args) const;
  std::string socket_;
};

// Each line without its trailing blanks, and the trailing empty lines gone.
std::string TrimScreen(const std::string& text);

}  // namespace tessavox::ui::testing
