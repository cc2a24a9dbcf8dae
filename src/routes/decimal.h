// Reading whole numbers from request texts (headers, query values).
// Pure function; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace routes {

// An optional "+" or "-", then one or more decimal digits, nothing else
// (no blanks), within the int64 range; none otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace routes
