// IP addresses as values: parsing of IPv4 and IPv6 text and the tests of
// what kind of address one is. An IPv4 address held in IPv6 form
// (::ffff:a.b.c.d) counts as IPv4 throughout.
// Values are immutable; safe to share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

class IpAddress {
 public:
  // 16 bytes; IPv4 in its IPv6-mapped form.
  explicit IpAddress(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  bool IsV4() const;
  // The IPv4 address as a number (only when IsV4).
  uint32_t V4() const;
  bool IsUnspecified() const;       // 0.0.0.0 or ::
  bool IsLoopback() const;          // 127.0.0.0/8 or ::1
  bool IsMulticast() const;         // 224.0.0.0/4 or ff00::/8
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16 or fe80::/10
  // Not unspecified, loopback, multicast, link-local unicast or the IPv4
  // broadcast address 255.255.255.255.
  bool IsGlobalUnicast() const;

  // Dotted decimal for IPv4, the usual compressed form for IPv6.
  std::string ToString() const;

 private:
  std::array<uint8_t, 16> bytes_;
};

// Parses dotted-decimal IPv4 or IPv6 text (no zone, no brackets, no blanks).
std::optional<IpAddress> ParseIp(std::string_view text);

// Whether the address lies in one of the private ranges the service knows:
// 10.0.0.0, 100.64.0.0, 172.16.0.0, 192.0.0.0 and 198.18.0.0, each up to
// but not including 10.255.255.255, 100.127.255.255, 172.31.255.255,
// 192.0.0.255 and 198.19.255.255. 192.168.0.0/16 is not among them. Only
// IPv4 addresses can be private.
bool IsPrivateSubnet(const IpAddress& ip);

}  // namespace utils
