// The hub's plain log: one line per call on standard error, led by the local
// date and time ("2026/12/15 08:03:29 "), outside the structured logger.
// Safe for concurrent use; each line is written with one call.
#pragma once

#include <string_view>

namespace orbisk {

void PlainLog(std::string_view text);

}  // namespace orbisk
