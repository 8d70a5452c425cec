#pragma once

// The process's threads as /proc/self/task shows them: for tests that check
// what a component starts, and benchmarks that count its wake-ups.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tessavox::protocol::testing {

struct ThreadInfo {
  pid_t Tid = 0;
  std::string Name{};  // comm: at most 15 bytes
  // How often the thread gave up the processor to wait.
  std::int64_t VoluntarySwitches = 0;
};

// Every thread of the process at the moment of the call; a thread that ends
// while it is read is left out.
std::vector<ThreadInfo> Threads();

std::set<pid_t> ThreadIds();

// The process's own name, the one an unnamed thread inherits.
std::string ProcessName();

}  // namespace tessavox::protocol::testing
