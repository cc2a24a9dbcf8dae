/*
 * Holds every address as 16 bytes, with IPv4 kept in the mapped form ::ffff:a.b.c.d. Because of
 * that, each kind test first asks IsV4 and then reads either bytes 12 to 15 or the whole array.
 * ParseIp builds that form from text and ToString turns it back into text. IsPrivateSubnet checks
 * the number from V4 against a fixed table of half-open ranges.
 */
#include "utils/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace utils {
namespace {

constexpr uint32_t V4Of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

struct Range {
  uint32_t first;
  uint32_t end;  // not included
};

constexpr Range kPrivateRanges[] = {
    {V4Of(10, 0, 0, 0), V4Of(10, 255, 255, 255)},   {V4Of(100, 64, 0, 0), V4Of(100, 127, 255, 255)},
    {V4Of(172, 16, 0, 0), V4Of(172, 31, 255, 255)}, {V4Of(192, 0, 0, 0), V4Of(192, 0, 0, 255)},
    {V4Of(198, 18, 0, 0), V4Of(198, 19, 255, 255)},
};

}  // namespace

bool IpAddress::IsV4() const {
  // Ten zero bytes followed by 0xff 0xff mark the mapped form; :: itself fails this test and is
  // judged as IPv6.
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

uint32_t IpAddress::V4() const { return V4Of(bytes_[12], bytes_[13], bytes_[14], bytes_[15]); }

bool IpAddress::IsUnspecified() const {
  if (IsV4()) return V4() == 0;
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

bool IpAddress::IsLoopback() const {
  if (IsV4()) return bytes_[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IpAddress::IsMulticast() const {
  // An IPv4 multicast address has 1110 as its top four bits, which means a first octet from 224 to
  // 239.
  if (IsV4()) return (bytes_[12] & 0xf0) == 0xe0;
  return bytes_[0] == 0xff;
}

bool IpAddress::IsLinkLocalUnicast() const {
  if (IsV4()) return bytes_[12] == 169 && bytes_[13] == 254;
  // For fe80::/10 the first ten bits are 1111111010, so the second byte's top two bits must be 10.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::IsGlobalUnicast() const {
  if (IsV4() && V4() == 0xffffffffu) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IpAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {0};
  if (IsV4()) {
    inet_ntop(AF_INET, bytes_.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
  }
  return text;
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  const std::string s(text);
  std::array<uint8_t, 16> bytes{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, v4, 4);
    return IpAddress(bytes);
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return IpAddress(bytes);
  return std::nullopt;
}

bool IsPrivateSubnet(const IpAddress& ip) {
  if (!ip.IsV4()) return false;
  const uint32_t v = ip.V4();
  for (const Range& r : kPrivateRanges) {
    if (v >= r.first && v < r.end) return true;
  }
  return false;
}

}  // namespace utils
