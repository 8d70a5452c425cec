/*
 * Feeds each input to the shared client as one binary message, then empties its queues for the
 * next input.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& client = tessavox::fuzz::SharedClient();
  client.handleBinaryMessage(std::span<const std::uint8_t>(data, size));
  tessavox::fuzz::DrainQueues(client);
  return 0;
}
