/*
 * Turns the configured level name and stack-trace flag into the process-wide logger's settings,
 * installing a fresh text formatter on each call.
 */
#include "setup/logging_setup.h"

#include <memory>

#include "config/config.h"
#include "utils/log_formatter.h"

namespace setup {

logging::Level LevelFromName(std::string_view name) {
  if (name == "PANIC") return logging::Level::kPanic;
  if (name == "FATAL") return logging::Level::kFatal;
  if (name == "ERROR") return logging::Level::kError;
  if (name == "WARN") return logging::Level::kWarning;
  if (name == "INFO") return logging::Level::kInfo;
  if (name == "DEBUG") return logging::Level::kDebug;
  // Unknown, lower-case or empty names fall back to error, so a misspelt level hides info and
  // debug output instead of failing start-up.
  return logging::Level::kError;
}

void SetupLogging() {
  logging::Level level = LevelFromName(config::Logging().Level);
  // Written before the formatter that reads it is installed.
  utils::ShowStackTrace = config::Logging().StackTrace;
  logging::Configure(level, std::make_unique<utils::QuendalTextFormatter>());
}

}  // namespace setup
