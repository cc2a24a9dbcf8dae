// Start-up step 7: the process-wide logger's level and formatter from the
// configuration. Safe to run while other tasks log (the logger switches
// both under its lock).
#pragma once

#include <string_view>

#include "logging/log.h"

namespace setup {

// The level of a configured name, matched exactly: "PANIC", "FATAL",
// "ERROR", "WARN", "INFO", "DEBUG"; any other text gives the error level.
logging::Level LevelFromName(std::string_view name);

// Sets the level from Logging.Level, copies Logging.StackTrace into
// utils::ShowStackTrace and installs a new utils::QuendalTextFormatter.
void SetupLogging();

}  // namespace setup
