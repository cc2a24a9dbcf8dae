#include "contexts/record_key.h"

#include <string>

namespace contexts {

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
  return apperrors::Status::Ok();
}

}  // namespace contexts
