/*
 * Exposes the decoders' case-insensitive key comparison by forwarding it to the internal
 * EqualFold.
 */
#include "mapdecode/keys.h"

#include "mapdecode/internal/convert.h"

namespace mapdecode {

bool EqualFold(std::string_view a, std::string_view b) { return internal::EqualFold(a, b); }

}  // namespace mapdecode
