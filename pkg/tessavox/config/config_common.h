#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/flags.h"

// Configuration machinery shared by the player's file: the per-user path,
// loading the first file of a search list, the environment and file overlay of
// the options, and the one-key write-back that keeps the rest of the file.
namespace tessavox {

// The per-user configuration directory joined with "tessavox" and
// `file_name`; "user config dir: ..." when the directory is unknown.
base::Result<std::string> userConfigPath(std::string_view file_name);

// Reads the first existing file of `paths` (empty entries skipped) and hands
// its whole text to `decode`. Returns the path that was read, or empty when
// none exists. Errors name the path: "read PATH: ..." and "parse PATH: ...".
base::Result<std::string> loadYAMLConfig(
    const std::vector<std::string>& paths,
    const std::function<base::Status(const std::string& text)>& decode);

// Fills every option of `flags` that is not in `skip`, in byte order of the
// names, from the environment variable PREFIX + NAME (upper case, "-" as
// "_"), else from `file_values` under NAME with "-" as "_". The first failed
// conversion ends the overlay and is returned.
base::Status ApplyEnvAndFile(base::FlagSet& flags, const std::set<std::string>& skip,
                             std::string_view prefix,
                             const std::map<std::string, std::string>& file_values);

// One-key write-backs: the value becomes the first top-level entry `key` of
// the file at `path`, or is appended; every other byte of the file stays.
// Write-backs of the process run one at a time.
base::Status WriteStringKey(const std::string& path, std::string_view key, std::string_view value);
base::Status WriteIntKey(const std::string& path, std::string_view key, int32_t value);
// `tag` is "!!str" or "!!int".
base::Status writeScalarKey(const std::string& path, std::string_view key, std::string_view value,
                            std::string_view tag);

// The outcome of editing one document's text. Lines are counted in the whole
// text, a byte order mark included, as split at line feeds (a final line feed
// ends the last line rather than opening one).
struct ScalarKeyEdit {
  std::string text;
  // Whether the whole document was replaced by a mapping holding only the key
  // (its top was a list, a scalar or an explicit null).
  bool whole_document = false;
  // Otherwise old lines [first_line, first_line + removed_lines) became new
  // lines [first_line, first_line + inserted_lines); all others are unchanged.
  size_t first_line = 0;
  size_t removed_lines = 0;
  size_t inserted_lines = 0;
};

// The edit behind writeScalarKey, on text. Fails when `document` does not
// parse as YAML, when its layout cannot be edited safely, or when the edited
// text would not read back as the old document with just that one change.
base::Result<ScalarKeyEdit> setOrAppendScalarKey(std::string_view document, std::string_view key,
                                                 std::string_view value, std::string_view tag);

// Replaces `path` by way of PATH.tmp (mode 0600 when new) and a rename,
// creating missing directories with mode 0700.
base::Status atomicWriteFile(const std::string& path, std::string_view bytes);

}  // namespace tessavox
