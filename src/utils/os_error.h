// Turns an operating-system failure (an errno value) into a Status whose
// text names the operation and the path, as "open /a/b: Permission denied".
// Plain functions; safe for concurrent use.
#pragma once

#include <string_view>

#include "apperrors/status.h"

namespace utils {

// A missing path gives a not-found Status, a refused permission a
// permission-denied one, anything else an internal failure.
apperrors::Status ErrnoStatus(std::string_view operation, std::string_view path, int error_number);

}  // namespace utils
