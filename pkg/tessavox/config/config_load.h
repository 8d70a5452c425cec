#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// Finding and reading the configuration file.
namespace tessavox::config {

// The per-user configuration directory joined with "tessavox" and
// `fileName`; "user config dir: ..." when the directory is unknown.
base::Result<std::string> userConfigPath(std::string_view fileName);

// Reads the first existing file of `paths` (empty entries skipped) and hands
// its whole text to `decode`. Returns the path that was read, or empty when
// none exists. Errors name the path: "read PATH: ..." and "parse PATH: ...".
base::Result<std::string> loadYAMLConfig(
    const std::vector<std::string>& paths,
    const std::function<base::Status(const std::string& text)>& decode);

// Reads the whole file at `path` into `*out`: 0, or the errno of the failure.
int readWholeFile(const std::string& path, std::string* out);

}  // namespace tessavox::config
