// Base64 of RFC 4648 in its two alphabets, always with "=" padding: the
// standard one ("+", "/") and the URL-safe one ("-", "_").
// Plain functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace utils {

enum class Base64Alphabet { kStandard, kUrlSafe };

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet);

// Decodes padded text of the given alphabet. Fails with "illegal base64 data
// at input byte N" for a character outside the alphabet, a missing or
// misplaced "=", or a length that is not a multiple of 4. Unused low bits of
// the last character are not checked, so a text may decode that would not be
// written by Base64Encode.
apperrors::Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet);

}  // namespace utils
