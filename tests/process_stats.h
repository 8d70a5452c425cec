#pragma once

// What a soak test watches of its own process: threads and resident memory.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/protocol/testing/thread_census.h"

namespace tessavox::soak {

inline int ThreadCount() { return static_cast<int>(protocol::testing::ThreadIds().size()); }

// A figure in KiB of /proc/self/status ("VmRSS:", "VmHWM:"); -1 without it.
inline std::int64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      std::int64_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

inline std::int64_t ResidentKiB() { return StatusKiB("VmRSS:"); }
// The peak of resident memory so far.
inline std::int64_t PeakResidentKiB() { return StatusKiB("VmHWM:"); }

// A joined thread may linger in /proc for a moment: no event tells when it
// has gone, so the count is sampled until it falls to `limit` or the
// patience runs out.
inline int WaitThreadsAtMost(int limit, std::chrono::nanoseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int n = ThreadCount();
  while (n > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ThreadCount();
  }
  return n;
}

using protocol::testing::ThreadInfo;

// The threads alive now that were not among `before`.
inline std::vector<ThreadInfo> ThreadsSince(const std::set<pid_t>& before) {
  std::vector<ThreadInfo> out = protocol::testing::Threads();
  std::erase_if(out, [&](const ThreadInfo& t) { return before.contains(t.Tid); });
  return out;
}

// As WaitThreadsAtMost, for a condition on the threads started since
// `before`; returns the last sample.
template <class Done>
std::vector<ThreadInfo> WaitThreadsSince(const std::set<pid_t>& before, Done done,
                                         std::chrono::nanoseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::vector<ThreadInfo> now = ThreadsSince(before);
  while (!done(now) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = ThreadsSince(before);
  }
  return now;
}

// The names that more than one thread carries: each of our components
// names its threads, so a name twice is a thread left behind.
inline std::map<std::string, int> NamesTwice(const std::vector<ThreadInfo>& threads,
                                             const std::string& prefix) {
  std::map<std::string, int> count;
  for (const ThreadInfo& t : threads) {
    if (t.Name.starts_with(prefix)) ++count[t.Name];
  }
  std::erase_if(count, [](const auto& kv) { return kv.second < 2; });
  return count;
}

inline std::string Names(const std::vector<ThreadInfo>& threads) {
  std::string out;
  for (const ThreadInfo& t : threads) out += (out.empty() ? "" : " ") + t.Name;
  return out;
}

// ASan's quarantine grows resident memory on purpose.
constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

}  // namespace tessavox::soak
