/*
 * Feeds each input's raw bytes to the shared client as one JSON text message, then empties its
 * queues for the next input.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& client = tessavox::fuzz::SharedClient();
  client.handleJSONMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  tessavox::fuzz::DrainQueues(client);
  return 0;
}
