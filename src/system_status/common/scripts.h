// Running the deployed status scripts: each is run as `sh <absolute path>`
// from the working directory and its output (standard output and error
// together) is returned with every carriage-return line-feed pair removed.
// All functions are safe for concurrent use; no state is kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "apperrors/status.h"

namespace system_status::common {

// The scripts' folder, relative to the working directory at each call.
inline constexpr char scriptsPath[] = "system_status/scripts/darwin";

// A script that runs longer than this is killed and its probe fails.
inline constexpr std::chrono::seconds kScriptTimeout{10};

// The arguments for sh: the script's absolute path, then `extra`. Fails
// only when the working directory cannot be determined.
apperrors::Result<std::vector<std::string>> execArgs(std::string_view name,
                                                     const std::vector<std::string>& extra);

// Runs the script and returns its output without "\r\n" pairs. Fails with
// the run's error when sh cannot be started, exits with a non-zero status
// ("exit status 127" for a missing script) or outlives kScriptTimeout, and
// with "Not Available" when nothing is left of the output.
apperrors::Result<std::string> RunScript(std::string_view name,
                                         const std::vector<std::string>& extra = {});

}  // namespace system_status::common
