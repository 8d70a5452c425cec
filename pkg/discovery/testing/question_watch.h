#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/task/signal.h"

namespace tessavox::discovery::testbed {

// A passive listener on the mDNS port of the calling thread's network
// namespace that reports each PTR question for one name from one sender:
// a browser's queries, as they go out, without asking it.
//
//   auto watch = QuestionWatch::Open("tvx-p1", "_tessavox-server._tcp.local", "198.51.100.1");
//   ... auto at = (*watch)->Next(5s);  // when the next query began
class QuestionWatch {
 public:
  // Joins the group on `iface` only; our own multicast loops back to it.
  static base::Result<std::unique_ptr<QuestionWatch>> Open(std::string_view iface,
                                                           std::string_view name,
                                                           std::string_view from);
  ~QuestionWatch();
  QuestionWatch(const QuestionWatch&) = delete;
  QuestionWatch& operator=(const QuestionWatch&) = delete;

  // When the next such question arrived; none when `timeout` passes first.
  std::optional<task::Clock::time_point> Next(std::chrono::nanoseconds timeout);

 private:
  QuestionWatch(int fd, std::string name, std::string from)
      : fd_(fd), name_(std::move(name)), from_(std::move(from)) {}

  const int fd_;
  const std::string name_;
  const std::string from_;
};

}  // namespace tessavox::discovery::testbed
