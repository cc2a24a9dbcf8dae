// Reading whole numbers from request texts (headers, query values, path
// variables). Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace routes {

// An optional "+" or "-", then one or more decimal digits, nothing else
// (no blanks), within the int64 range; none otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);

// A path value as a whole number: an optional "+", then what from_chars
// reads to the end of the text. Fails with InvalidArgument
// "strconv.Atoi: parsing \"<text>\": invalid syntax" (or "value out of
// range"), the text clients are answered with.
apperrors::Result<int64_t> Atoi(const std::string& text);

}  // namespace routes
