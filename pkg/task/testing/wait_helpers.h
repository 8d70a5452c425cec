#pragma once

#include <chrono>
#include <thread>

#include "pkg/base/testing/patience.h"
#include "pkg/task/signal.h"

namespace tessavox::task::testutil {

using namespace std::chrono_literals;

// Gives another thread time to reach its wait, so that the wake-up path is
// the one exercised. Never needed for correctness: each test's outcome is
// the same if the other thread has not blocked yet.
inline void LetOthersBlock() { std::this_thread::sleep_for(20ms); }

inline Clock::duration Since(Clock::time_point start) { return Clock::now() - start; }

using tessavox::testing::kPatience;

}  // namespace tessavox::task::testutil
