#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/task/chan.h"
#include "pkg/task/task.h"

namespace tessavox::device::testbeds {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on the search path
  // Added to (or replacing in) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard output into this file (truncated) instead of a pipe that the
  // Child reads; standard error follows standard output in both cases.
  std::string stdoutPath;
};

// A child process that dies with the thread that started it (start children
// from the test's main thread), is stopped with SIGTERM, then SIGKILL, and is
// always reaped.
class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(ChildOptions options);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // Stop with a short grace

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

  // Until a line of the piped output contains `needle`.
  base::Status WaitForLine(std::string_view needle, std::chrono::milliseconds timeout);
  // Everything read from the pipe so far.
  std::string Output() const;
  // Everything the child printed: waits until the pipe closes (the child and
  // whatever inherited the pipe have ended).
  std::string CollectOutput();

  base::Status Signal(int sig);
  // SIGSTOP, and waits until the child has stopped.
  base::Status Pause();
  // The exit status (128 + signal when killed by one); an error on timeout.
  base::Result<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, SIGKILL after `grace`; the exit status.
  base::Result<int> Stop(std::chrono::milliseconds grace);

 private:
  Child(pid_t pid, int pidfd, int out, std::string name);
  void readOutput();

  const pid_t pid_;
  const int pidfd_;
  const int out_;  // read end of the output pipe, or -1
  const std::string name_;
  bool reaped_ = false;
  int status_ = 0;
  task::Chan<std::string> lines_;
  mutable std::mutex outputMu_;
  std::string output_;  // guarded by outputMu_
  task::Task reader_;
};

// Runs a program to its end (at most `timeout`) and returns its output;
// an error when it fails.
base::Result<std::string> RunProgram(std::vector<std::string> argv,
                                     std::chrono::milliseconds timeout);

}  // namespace tessavox::device::testbeds
