#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "tools/trial-server/trial_server.h"

namespace tessavox::trial {

struct ParsedOptions {
  TrialConfig config;
  bool help = false;
};

// "--name value" or "--name=value"; "--help" or "-h" asks for the usage.
// Values are checked for their syntax here and for their range by NewTrialServer.
base::Result<ParsedOptions> ParseOptions(std::span<const std::string_view> args);

std::string Usage();

}  // namespace tessavox::trial
