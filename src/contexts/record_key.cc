#include "contexts/record_key.h"

#include <string>

#include "utils/utf8.h"

namespace contexts {
namespace {

// The code points a text shows nothing for (Unicode's default-ignorable
// ones: zero-width spaces and joiners, the byte-order mark, direction
// marks, variation selectors, fillers, tags).
bool IsInvisible(char32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Whether `text` shows nothing at all: only white space and invisible
// characters. (The white space that is a control character is refused as
// one before this is asked.)
bool OnlyBlanks(std::string_view text) {
  while (!text.empty()) {
    const utils::CodePoint c = utils::FirstCodePoint(text);
    if (c.length == 0 || !(utils::IsWhiteSpace(c.value) || IsInvisible(c.value))) return false;
    text.remove_prefix(c.length);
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
  if (guid == "." || guid == ".." || OnlyBlanks(guid)) return invalid();
  return apperrors::Status::Ok();
}

}  // namespace contexts
