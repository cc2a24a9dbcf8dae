// The plain log: one line of text per call on standard error, led by the
// local date and time ("2026/12/15 08:03:29 "), outside the structured
// logger (the migrations, the revision clock's fatal line, the room hub).
// Safe for concurrent use; lines never interleave.
#pragma once

#include <ostream>
#include <string_view>

namespace logging {

void PlainLog(std::string_view text);

// Test seam: where the lines go (standard error by default; null restores).
void SetPlainLogOutputForTesting(std::ostream* out);

}  // namespace logging
