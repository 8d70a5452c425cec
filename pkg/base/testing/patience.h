#pragma once

#include <chrono>

namespace tessavox::testing {

// How long a test waits for something that a correct program does at once:
// long enough for a slow machine under a sanitizer, short enough to fail a
// hung test before ctest's timeout does.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(20);

}  // namespace tessavox::testing
