// The one-key write-back on arbitrary documents; the property it checks is
// the one the unit tests check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/tessavox/config/testing/writeback_property.h"

// Input: one byte choosing the key, one choosing the tag, the value up to a
// NUL byte, then the document.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kKeys[] = {
      "client_id", "audio_device", "static_delay_ms", "a", "b", "k: v", "", "#x", "-"};
  if (size < 2) return 0;
  const std::string_view key = kKeys[data[0] % std::size(kKeys)];
  const bool as_int = (data[1] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t nul = rest.find('\0');
  std::string value(rest.substr(0, nul));
  const std::string_view doc = nul == std::string_view::npos ? "" : rest.substr(nul + 1);
  if (as_int) {
    uint32_t n = 0;
    for (const char c : value) n = n * 31 + static_cast<unsigned char>(c);
    value = std::to_string(static_cast<int32_t>(n));
  }
  std::string refusal;
  const std::string failure =
      tessavox::testing::checkWriteBack(doc, key, value, as_int ? "!!int" : "!!str", &refusal);
  if (!failure.empty()) {
    std::fprintf(stderr, "write-back property broken: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
