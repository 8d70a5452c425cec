#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace tessavox::decode {

// A body that runs on a stack of its own, in turns with whoever resumes it:
// Resume runs it until it calls Suspend or returns. Any thread may resume it,
// one at a time, so the body must not keep the address of thread-local data
// across Suspend. The sanitizers are told of every change of stack.
//
// Nothing is ever unwound by force, since frames of C code (a C library
// calling back into the body) must not see an exception: the body is told by
// its owner's own means to return, and destroying a coroutine that is
// suspended is a programming error that terminates, like a joinable thread.
class Coroutine {
 public:
  // `name` shows in sanitizer reports. The stack is made by the first Resume.
  Coroutine(std::string name, std::function<void(Coroutine&)> body);
  ~Coroutine();
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;

  // Runs the body until it suspends or returns. What the body let escape is
  // rethrown here, once it has returned. Does nothing once Done.
  void Resume();
  // True once the body has returned.
  bool Done() const { return done_; }
  // True from the first Resume on.
  bool Started() const { return fiber_ != nullptr; }

  // From within the body: back to the caller of Resume, until the next one.
  void Suspend();

 private:
  struct Fiber;  // the stack, the switching and the sanitizers' view of it

  void enter();

  const std::string name_;
  std::function<void(Coroutine&)> body_;
  std::unique_ptr<Fiber> fiber_;
  std::exception_ptr escaped_;
  bool done_ = false;
};

}  // namespace tessavox::decode
