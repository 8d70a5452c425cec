#include "pkg/protocol/waiter.h"

#include <utility>

namespace tessavox::protocol {

Waiter::~Waiter() { Stop(); }

void Waiter::Run(Job job) {
  if (!thread_.Joinable()) {
    thread_ = task::Task(name_, [this] {
      while (auto next = jobs_.Recv()) (*next)();
    });
  }
  // Refused only after Stop, which nothing may follow.
  (void)jobs_.Send(job, never_);
}

void Waiter::Stop() {
  jobs_.Close();
  thread_.Join();
}

}  // namespace tessavox::protocol
