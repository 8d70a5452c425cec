#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessavox::base {

// An error value: a message and an optional cause. Copies share one immutable
// node, so identity survives copying and sentinels can be matched by Is().
class Error {
 public:
  explicit Error(std::string message);
  // An error whose text is given in full and whose cause stays reachable
  // (the "%w" of a format string).
  Error(std::string message, const Error& cause);

  // "context: cause", keeping the cause reachable.
  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& Message() const { return node_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->wrapped.get(); }
  // True when this error or any error in its cause chain is `target` itself
  // (the same error value, not merely the same text).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> wrapped;
  };
  std::shared_ptr<const Node> node_;
};

// A value or an error. Marked nodiscard so that a caller cannot drop an error
// without a word: handle it, propagate it, or say "(void)" where dropping is
// right. An alias of std::expected could not carry the attribute.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // From a std::expected built elsewhere.
  Result(Base other) : Base(std::move(other)) {}
};

// The outcome of an operation that returns nothing on success.
class [[nodiscard]] Status : public std::expected<void, Error> {
  using Base = std::expected<void, Error>;

 public:
  using Base::Base;
  Status() = default;
  Status(Base other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

// Sentinels shared across packages.
const Error& ErrEndOfInput();    // "EOF"
const Error& ErrClosedPipe();    // "io: read/write on closed pipe"
const Error& ErrNotConnected();  // "not connected"

}  // namespace tessavox::base

// Errors print as their message.
template <>
struct fmt::formatter<tessavox::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tessavox::base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
