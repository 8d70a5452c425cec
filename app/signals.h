#pragma once

#include <memory>

#include "pkg/base/error.h"
#include "pkg/task/chan.h"
#include "pkg/task/task.h"

namespace tessavox::app {

// SIGINT and SIGTERM as values on a queue of capacity 1 (a signal that finds
// it full is dropped). Start blocks both in the calling thread before any
// other thread exists, so every later thread inherits the mask and only the
// queue's reader sees them.
class SignalQueue {
 public:
  static base::Result<std::unique_ptr<SignalQueue>> Start();
  // Stops and joins the reader.
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  task::Chan<int>& Signals() { return signals_; }

 private:
  SignalQueue(int signalFd, int stopFd);
  void read();

  int signalFd_;
  int stopFd_;
  task::Chan<int> signals_{1};
  task::Task reader_;
};

}  // namespace tessavox::app
