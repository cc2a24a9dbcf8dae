/*
 * Logs at debug level how long a command took, measured from a steady-clock start.
 */
#include "utils/measure.h"

#include <string>

#include "logging/log.h"

namespace utils {

void MeasureExecution(std::chrono::steady_clock::time_point start, std::string_view command) {
  // Returns before reading the clock or building fields when debug logging is off.
  if (!logging::Enabled(logging::Level::kDebug)) return;
  auto took = std::chrono::steady_clock::now() - start;
  logging::WithFields({{"command", logging::V(std::string(command))}, {"took", logging::V(took)}})
      .Debug("Execution time");
}

}  // namespace utils
