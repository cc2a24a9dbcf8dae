// The JSON reader behind ParseJson, with the one switch the strict record
// reader needs: integers kept exactly (as int64 or uint64 values) instead of
// as doubles, and numbers too large for a double kept as infinities instead
// of refused, so that only the field that receives such a number fails.
#pragma once

#include <string_view>

#include "apperrors/status.h"
#include "mapdecode/value.h"

namespace mapdecode::internal {

enum class NumberMode { kDoubles, kExact };

apperrors::Result<Value> ReadJson(std::string_view text, NumberMode mode);

}  // namespace mapdecode::internal
