#include "pkg/task/task.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace tessavox::task {
namespace {

// Running out of threads, or a task joining itself, leaves the program no
// sound way on; say why instead of letting the exception escape.
[[noreturn]] void fail(const char* what, const std::system_error& e) {
  std::fprintf(stderr, "task: %s: %s\n", what, e.what());
  std::abort();
}

std::jthread start(std::function<void()> body) {
  try {
    return std::jthread(std::move(body));
  } catch (const std::system_error& e) {
    fail("cannot start a thread", e);
  }
}

// The name is set by the thread itself, before its body runs.
std::function<void()> named(std::string_view name, std::function<void()> body) {
  return [name = std::string(name.substr(0, 15)), body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    body();
  };
}

void join(std::jthread& t) {
  if (!t.joinable()) return;
  try {
    t.join();
  } catch (const std::system_error& e) {
    fail("cannot join a thread", e);
  }
}

}  // namespace

Task::Task(std::function<void()> body) : thread_(start(std::move(body))) {}

Task::Task(std::string_view name, std::function<void()> body)
    : thread_(start(named(name, std::move(body)))) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() { Join(); }

void Task::Join() { join(thread_); }

bool Task::Joinable() const { return thread_.joinable(); }

Group::~Group() { Wait(); }

void Group::Go(std::function<void()> body) {
  auto t = start(std::move(body));
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(t));
}

void Group::Go(std::string_view name, std::function<void()> body) {
  Go(named(name, std::move(body)));
}

void Group::Wait() {
  // Joined without the lock, so running tasks can still call Go; loop for
  // the ones they start.
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) join(t);
  }
}

void Detach(std::function<void()> body) {
  // Deliberately detached: the caller wants it to run until the process ends.
  start(std::move(body)).detach();
}

void Detach(std::string_view name, std::function<void()> body) {
  Detach(named(name, std::move(body)));
}

}  // namespace tessavox::task
