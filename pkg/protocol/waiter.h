#pragma once

// Runs jobs that may block on a thread of its own, one after another, so
// that the thread that hands them over (the connection's io thread) never
// waits. The thread starts with the first job: a client whose queues never
// fill and whose connection is never lost has none.

#include <functional>
#include <string>

#include "pkg/task/chan.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::protocol {

class Waiter {
 public:
  using Job = std::move_only_function<void()>;

  // The thread carries `name`.
  explicit Waiter(std::string name) : name_(std::move(name)) {}
  // As Stop.
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Blocks only while one job already waits to start: hand a job over only
  // once the one before it has started. One thread at a time.
  void Run(Job job);
  // Lets the jobs handed over run out and joins the thread; Run may not be
  // called afterwards. Not together with Run.
  void Stop();

 private:
  const std::string name_;
  task::Chan<Job> jobs_{1};
  const task::Signal never_;
  task::Task thread_;
};

}  // namespace tessavox::protocol
