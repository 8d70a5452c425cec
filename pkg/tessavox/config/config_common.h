#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/flags.h"

// The environment and file overlay of the options, and the one-key
// write-back that keeps the rest of the file.
namespace tessavox::config {

// Fills every option of `flags` that is not in `skip`, in byte order of the
// names, from the environment variable PREFIX + NAME (upper case, "-" as
// "_"), else from `fileValues` under NAME with "-" as "_". The first failed
// conversion ends the overlay and is returned.
base::Status ApplyEnvAndFile(base::FlagSet& flags, const std::set<std::string>& skip,
                             std::string_view prefix,
                             const std::map<std::string, std::string>& fileValues);

// One-key write-backs: the value becomes the first top-level entry `key` of
// the file at `path`, or is appended; every other byte of the file stays.
// A link is followed and the file it ends at is replaced, keeping its
// permissions; anything but a regular file (or none) is refused unchanged.
// Write-backs of the process run one at a time.
base::Status WriteStringKey(const std::string& path, std::string_view key, std::string_view value);
base::Status WriteIntKey(const std::string& path, std::string_view key, int32_t value);
// `tag` is "!!str" or "!!int"; the edit is setOrAppendScalarKey's.
base::Status writeScalarKey(const std::string& path, std::string_view key, std::string_view value,
                            std::string_view tag);

// Replaces `path` itself (a link is replaced, not followed) by way of
// PATH.tmp (mode 0600 when new, or `perms`) and a rename, creating missing
// directories with mode 0700.
base::Status atomicWriteFile(const std::string& path, std::string_view bytes,
                             std::optional<std::filesystem::perms> perms = std::nullopt);

}  // namespace tessavox::config
