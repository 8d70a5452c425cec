#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

// The write-back's editor of the top-level mapping: no YAML library keeps
// comments through an edit, so it edits lines and re-parses the result.
namespace tessavox::config {

// The tags that setOrAppendScalarKey takes.
inline constexpr std::string_view kYAMLStrTag = "!!str";
inline constexpr std::string_view kYAMLIntTag = "!!int";

// The outcome of editing one document's text. Lines are counted in the whole
// text, a byte order mark included, as split at line feeds (a final line feed
// ends the last line rather than opening one).
struct ScalarKeyEdit {
  std::string text;
  // Whether the whole document was replaced by a mapping holding only the key
  // (its top was a list, a scalar or an explicit null).
  bool wholeDocument = false;
  // Otherwise old lines [firstLine, firstLine + removedLines) became new
  // lines [firstLine, firstLine + insertedLines); all others are unchanged.
  size_t firstLine = 0;
  size_t removedLines = 0;
  size_t insertedLines = 0;
};

// The value becomes the first top-level entry `key` of `document`, or is
// appended; `tag` is kYAMLStrTag or kYAMLIntTag. Fails when `document` does
// not parse as YAML, when its layout cannot be edited safely, or when the
// edited text would not read back as the old document with just that one
// change.
base::Result<ScalarKeyEdit> setOrAppendScalarKey(std::string_view document, std::string_view key,
                                                 std::string_view value, std::string_view tag);

}  // namespace tessavox::config
