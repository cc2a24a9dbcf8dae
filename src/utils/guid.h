// The GUIDs the service makes itself (its host identity, local session
// tokens): time-based UUIDs as 36 characters of lower-case hexadecimal
// digits in groups of 8-4-4-4-12, without braces.
// Safe for concurrent use.
#pragma once

#include <string>

namespace utils {

std::string GenerateGuid();

}  // namespace utils
