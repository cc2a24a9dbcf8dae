// Logging how long an operation took.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <string_view>

namespace utils {

// Logs at debug level "Execution time" with the fields "command" and "took"
// (the time since `start`). Call it on every way out of the operation.
void MeasureExecution(std::chrono::steady_clock::time_point start, std::string_view command);

}  // namespace utils
