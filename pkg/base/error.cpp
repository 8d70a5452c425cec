/*
 * Builds Error values as shared immutable nodes, each holding its text and optionally a copy of
 * its cause. The shared sentinels are function-local statics, so each call returns the same node.
 */
#include "pkg/base/error.h"

namespace tessavox::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_shared<const Error>(cause)})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return Error(std::move(message), cause);
}

// Walks this error, then each Cause() in turn, comparing node pointers, so only a copy of target
// matches.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (*e == target) return true;
  }
  return false;
}

const Error& ErrEndOfInput() {
  static const Error err("EOF");
  return err;
}

const Error& ErrClosedPipe() {
  static const Error err("io: read/write on closed pipe");
  return err;
}

const Error& ErrNotConnected() {
  static const Error err("not connected");
  return err;
}

}  // namespace tessavox::base
