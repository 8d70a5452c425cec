#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tessavox::task {

// The system refused a thread (out of threads or memory). Every start below
// throws it; one that escapes a task's body ends the process with its line
// and status 1, since nobody is left to take it.
class StartError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// A task is a thread. It starts at once and is joined by Join or the
// destructor; cancellation goes through Signal, not the thread's stop token.
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void()> body);
  // The thread carries `name` (at most 15 bytes are kept) for ps, top and
  // debuggers, from the moment the constructor returns.
  Task(std::string_view name, std::function<void()> body);
  Task(Task&& other) noexcept = default;
  // Joins the task this one held before taking over other's.
  Task& operator=(Task&& other) noexcept;
  ~Task();

  // Idempotent. Not for two threads at once.
  void Join();
  bool Joinable() const;

 private:
  std::jthread thread_;
};

// Many tasks, joined together. Thread-safe: a task of the group may start
// further tasks, and Wait joins those too.
class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group();

  // Starts one more task.
  void Go(std::function<void()> body);
  void Go(std::string_view name, std::function<void()> body);
  // Joins every task started so far; Go may be used again afterwards.
  void Wait();

 private:
  void adopt(std::jthread t);

  std::mutex mu_;
  std::vector<std::jthread> tasks_;
};

// Starts a task that runs until the process ends, on purpose: nobody joins it.
void Detach(std::function<void()> body);
void Detach(std::string_view name, std::function<void()> body);

}  // namespace tessavox::task
