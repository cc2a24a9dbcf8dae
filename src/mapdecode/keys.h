// The key rule of every JSON-to-record read: a record's key takes the
// object's member under exactly that key, else the first member whose key
// equals it ignoring letter case.
// Pure functions: safe for concurrent use.
#pragma once

#include <string_view>

namespace mapdecode {

// Equal ignoring letter case under simple case folding (the decoders' own
// comparison of keys).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace mapdecode
