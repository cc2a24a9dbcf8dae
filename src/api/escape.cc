/*
 * Percent-encodes a raw value one byte at a time into a new string; reserving raw.size() is only a
 * lower bound, since each escaped byte takes three characters.
 */
#include "api/escape.h"

namespace api {

std::string EscapeSegment(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  // Iterating as unsigned char keeps bytes above 0x7F in 0..255, so the shift and mask give
  // indexes 0 to 15; 0xC3 becomes "%C3".
  for (const unsigned char ch : raw) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                            (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                            ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      // High nibble first: ':' (0x3A) gives '3' then 'A', producing "%3A".
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0x0F]);
    }
  }
  return out;
}

}  // namespace api
