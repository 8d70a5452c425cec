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

// The name is set by the thread itself, before its body runs, and by its
// creator as well, so that it holds as soon as the creator goes on: a new
// thread starts with its creator's name.
std::jthread startNamed(std::string_view name, std::function<void()> body) {
  std::string kept(name.substr(0, 15));
  std::jthread t = start([kept, body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), kept.c_str());
    body();
  });
  ::pthread_setname_np(t.native_handle(), kept.c_str());
  return t;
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
    : thread_(startNamed(name, std::move(body))) {}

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

void Group::Go(std::function<void()> body) { adopt(start(std::move(body))); }

void Group::Go(std::string_view name, std::function<void()> body) {
  adopt(startNamed(name, std::move(body)));
}

void Group::adopt(std::jthread t) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(t));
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
  // Deliberately detached, as above.
  startNamed(name, std::move(body)).detach();
}

}  // namespace tessavox::task
