#pragma once

#include <memory>
#include <optional>

#include "pkg/base/error.h"

namespace tessavox::app {

// SIGINT, SIGTERM and SIGHUP, read from a signalfd by whoever waits on Fd().
// Start blocks them in the calling thread before any other thread exists, so
// every later thread inherits the mask and the signals wait in the kernel
// (one of each at most) until they are taken; no thread of its own listens.
class SignalQueue {
 public:
  static base::Result<std::unique_ptr<SignalQueue>> Start();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Readable while a signal is pending (for task::Select::Readable).
  int Fd() const { return signalFd_; }
  // The next pending signal, without waiting.
  std::optional<int> Take();

 private:
  explicit SignalQueue(int signalFd) : signalFd_(signalFd) {}

  int signalFd_;
};

}  // namespace tessavox::app
