#pragma once

// Real-time scheduling for the threads that feed a sound server: a callback
// that waits behind ordinary work under load is an underrun.

#include "pkg/base/error.h"

namespace tessavox::device {

// The priority asked for audio threads: above ordinary work, below what
// sound servers give their own threads.
inline constexpr int kAudioPriority = 10;

// Puts the calling thread under SCHED_FIFO at `priority`, or at the most
// that RLIMIT_RTPRIO allows when that is lower; its children do not inherit
// it. The error says why the system refused.
base::Status MakeThreadRealtime(int priority);

// MakeThreadRealtime(kAudioPriority) for the calling thread, once per
// thread. A refusal is logged once per process and is never a failure: the
// thread plays on at its ordinary priority.
void PromoteAudioThread();

}  // namespace tessavox::device
