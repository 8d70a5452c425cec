#pragma once

#include <string>
#include <string_view>

namespace tessavox::testing {

// Empty when the one-key write-back of `key` = `value` (with `tag`, "!!int"
// or "!!str") on `doc` keeps its promises; otherwise what broke. `refusal`
// receives the editor's reason when it declined a document that parses.
std::string checkWriteBack(std::string_view doc, std::string_view key, std::string_view value,
                           std::string_view tag, std::string* refusal);

}  // namespace tessavox::testing
