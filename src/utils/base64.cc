/*
 * Encodes and decodes padded RFC 4648 Base64, with the standard or URL-safe alphabet chosen on
 * each call. Encoding packs each three bytes into a 24-bit value and emits four 6-bit indexes.
 * Decoding uses a 256-entry reverse table for each alphabet, built once. It checks length,
 * alphabet and where the padding sits, and Illegal reports the offset of the offending input byte.
 */
#include "utils/base64.h"

#include <array>
#include <cstdint>

namespace utils {
namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view CharsOf(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kStandard ? kStandardChars : kUrlSafeChars;
}

// 0xff marks a byte outside the alphabet.
std::array<uint8_t, 256> DecodeTable(std::string_view chars) {
  std::array<uint8_t, 256> table;
  table.fill(0xff);
  for (size_t i = 0; i < chars.size(); ++i) table[static_cast<uint8_t>(chars[i])] = i;
  return table;
}

apperrors::Status Illegal(size_t at) {
  return apperrors::Status::InvalidArgument("illegal base64 data at input byte " +
                                            std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  const std::string_view chars = CharsOf(alphabet);
  std::string out;
  // Each started group of three bytes gives four characters, so 4 input bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  // rest is 0, 1 or 2. For "f" (102), v is 102<<16, the indexes 25 and 32 give "Zg", and two "="
  // stand for the missing bytes.
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += rest == 2 ? chars[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

apperrors::Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  static const std::array<uint8_t, 256> kStandardTable = DecodeTable(kStandardChars);
  static const std::array<uint8_t, 256> kUrlSafeTable = DecodeTable(kUrlSafeChars);
  const auto& table = alphabet == Base64Alphabet::kStandard ? kStandardTable : kUrlSafeTable;

  std::string out;
  // This is an upper bound, because padded groups yield fewer than three bytes.
  out.reserve(text.size() / 4 * 3);
  for (size_t group = 0; group < text.size(); group += 4) {
    // A short final group fails at its first offset, so both "Zg" and "Zg=" report byte 0.
    if (group + 4 > text.size()) return Illegal(group);
    uint32_t v = 0;
    int data_chars = 0;
    for (int k = 0; k < 4; ++k) {
      const size_t at = group + k;
      const uint8_t c = static_cast<uint8_t>(text[at]);
      if (c == '=') {
        // Padding only in the last group, only in its last one or two
        // places, and running to the end.
        if (group + 4 != text.size() || k < 2) return Illegal(at);
        if (k == 2 && text[at + 1] != '=') return Illegal(at + 1);
        break;
      }
      if (table[c] == 0xff) return Illegal(at);
      // Character k fills the next 6 bits, counting down from the top of a 24-bit value.
      v |= static_cast<uint32_t>(table[c]) << (18 - 6 * k);
      ++data_chars;
    }
    // Two data characters give one byte, three give two and four give three. For "Zg==", 25<<18 |
    // 32<<12 shifted right by 16 is 102, which is "f".
    out += static_cast<char>(v >> 16 & 0xff);
    if (data_chars >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (data_chars == 4) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace utils
