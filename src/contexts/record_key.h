// The test every create applies to a GUID its client made: the GUID is a
// record's key and names a folder of the media tree, so it must be one
// short path segment of printable characters that names a folder of its own.
// Pure functions: safe for concurrent use.
#pragma once

#include <cstddef>
#include <string_view>

#include "apperrors/status.h"

namespace contexts {

// The most characters a client's GUID may have (a GUID's text has 36).
inline constexpr size_t kMaxGuidLength = 64;

inline constexpr std::string_view kInvalidGuidText =
    "A guid must have at most 64 characters, no control character, \"/\" or \"\\\", and not be "
    "\".\", \"..\" or only spaces.";

// Ok for a usable GUID. InvalidArgument `missing_text` for an empty one;
// InvalidArgument kInvalidGuidText for one of more than kMaxGuidLength
// characters (UTF-8 code points), holding a control character (C0, DEL
// or C1), "/" or "\", or being "." or ".." (a path reads them as the folder
// itself and its parent) or only white space (U+0020 and the other Unicode
// spaces) and invisible characters (U+200B, U+FEFF and the other
// default-ignorable ones): a name no one can read or tell apart. The GUID
// itself is never put in the text: it may be anything a client sent.
apperrors::Status CheckGuid(std::string_view guid, std::string_view missing_text);

}  // namespace contexts
