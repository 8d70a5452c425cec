/*
 * Moves the calling thread to SCHED_FIFO by clamping the asked priority to the policy's range and
 * trying it. On EPERM it retries at the lower of that priority and RLIMIT_RTPRIO's soft limit.
 * PromoteAudioThread wraps this so each thread tries once and a refusal is logged once per
 * process.
 */
#include "pkg/audio/device/realtime.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "pkg/base/log.h"

namespace tessavox::device {

namespace {

// 0, or the error number.
int setFifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // With 0 it acts on the calling thread alone.
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
}

// `why` is appended right after the strerror text, so a caller passes its own leading space.
base::Error refused(int priority, int err, std::string_view why = "") {
  return base::Error(
      fmt::format("SCHED_FIFO at priority {}: {}{}", priority, std::strerror(err), why));
}

}  // namespace

base::Status MakeThreadRealtime(int priority) {
  priority =
      std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
  const int err = setFifo(priority);
  if (err == 0) return {};
  if (err != EPERM) return std::unexpected(refused(priority, err));
  // Without the privilege, what the limit allows.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) {
    return std::unexpected(refused(priority, err, " (RLIMIT_RTPRIO is 0)"));
  }
  // Example: asked 10 with a soft limit of 5 retries at 5; a limit of 99 keeps 10.
  const int allowed =
      static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(priority)));
  if (const int again = setFifo(allowed); again != 0) {
    return std::unexpected(refused(allowed, again));
  }
  return {};
}

void PromoteAudioThread() {
  // Set before trying, so a thread that was refused does not ask again on later calls.
  thread_local bool tried = false;
  if (tried) return;
  tried = true;
  if (auto made = MakeThreadRealtime(kAudioPriority); !made) {
    // Shared by all threads; exchange lets only the first refusal reach the log.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      base::Logf("Audio thread runs without real-time priority: {}", made.error());
    }
  }
}

}  // namespace tessavox::device
