#include "pkg/task/task.h"

#include <pthread.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "pkg/base/log.h"

namespace tessavox::task {
namespace {

// How long the line of a thread that cannot start may wait for its
// destination.
constexpr std::chrono::milliseconds kLinePatience{500};

// A task's own start of a further task failed with nobody to take the error:
// the program cannot go on, so it ends as a fatal start-up error does.
[[noreturn]] void unstartable(const StartError& e) {
  base::LogLine(e.what());
  (void)base::FlushLog(std::chrono::steady_clock::now() + kLinePatience);
  std::_Exit(1);
}

// A task joining itself leaves the program no sound way on; say why instead
// of letting the exception escape.
[[noreturn]] void abortOn(const char* what, const std::system_error& e) {
  std::fprintf(stderr, "task: %s: %s\n", what, e.what());
  std::abort();
}

std::jthread start(std::string_view name, std::function<void()> body) {
  try {
    return std::jthread([body = std::move(body)] {
      try {
        body();
      } catch (const StartError& e) {
        unstartable(e);
      }
    });
  } catch (const std::system_error& e) {
    throw StartError(e.code(), name.empty() ? std::string("cannot start a thread")
                                            : fmt::format("cannot start thread {}", name));
  }
}

// The name is set by the thread itself, before its body runs, and by its
// creator as well, so that it holds as soon as the creator goes on: a new
// thread starts with its creator's name.
std::jthread startNamed(std::string_view name, std::function<void()> body) {
  std::string kept(name.substr(0, 15));
  std::jthread t = start(name, [kept, body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), kept.c_str());
    body();
  });
  ::pthread_setname_np(t.native_handle(), kept.c_str());
  return t;
}

void joinOrAbort(std::jthread& t) {
  if (!t.joinable()) return;
  try {
    t.join();
  } catch (const std::system_error& e) {
    abortOn("cannot join a thread", e);
  }
}

}  // namespace

Task::Task(std::function<void()> body) : thread_(start({}, std::move(body))) {}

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

void Task::Join() { joinOrAbort(thread_); }

bool Task::Joinable() const { return thread_.joinable(); }

Group::~Group() { Wait(); }

void Group::Go(std::function<void()> body) { adopt(start({}, std::move(body))); }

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
    for (auto& t : batch) joinOrAbort(t);
  }
}

void Detach(std::function<void()> body) {
  // Deliberately detached: the caller wants it to run until the process ends.
  start({}, std::move(body)).detach();
}

void Detach(std::string_view name, std::function<void()> body) {
  // Deliberately detached, as above.
  startNamed(name, std::move(body)).detach();
}

}  // namespace tessavox::task
