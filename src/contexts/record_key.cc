#include "contexts/record_key.h"

#include <string>

namespace contexts {
namespace {

// The length of the white space character `text` starts with, 0 for none:
// U+0020 and the Unicode spaces that are no control character (U+0009..
// U+000D and U+0085 are refused as controls before this is asked).
size_t SpaceLength(std::string_view text) {
  const auto byte = [&](size_t i) -> unsigned {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  if (byte(0) == 0x20) return 1;
  if (byte(0) == 0xC2 && byte(1) == 0xA0) return 2;                     // U+00A0
  if (byte(0) == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (byte(0) == 0xE2 && byte(1) == 0x80 &&
      ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 ||
       byte(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (byte(0) == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool OnlySpaces(std::string_view text) {
  while (!text.empty()) {
    const size_t length = SpaceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

apperrors::Status CheckGuid(std::string_view guid, std::string_view missing_text) {
  if (guid.empty()) return apperrors::Status::InvalidArgument(std::string(missing_text));
  const auto invalid = [] {
    return apperrors::Status::InvalidArgument(std::string(kInvalidGuidText));
  };
  size_t characters = 0;
  for (size_t i = 0; i < guid.size(); ++i) {
    const auto c = static_cast<unsigned char>(guid[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return invalid();
    // U+0080..U+009F are written 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < guid.size() && static_cast<unsigned char>(guid[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(guid[i + 1]) >= 0x80) {
      return invalid();
    }
    if ((c & 0xC0) != 0x80 && ++characters > kMaxGuidLength) return invalid();
  }
  if (guid == "." || guid == ".." || OnlySpaces(guid)) return invalid();
  return apperrors::Status::Ok();
}

}  // namespace contexts
