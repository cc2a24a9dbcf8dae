/*
 * Picks a client address for display. GetIPAddressFromRequest reads only the first header named
 * X-Forwarded-For, then X-Real-Ip, matching names without regard to case. It tries items from last
 * to first and returns the first global unicast address outside IsPrivateSubnet. Failing that, it
 * uses the remote address's host when SplitHost accepts it and it parses as an IP.
 */
#include "utils/client_address.h"

#include <optional>
#include <string_view>

#include "utils/ip_address.h"

namespace utils {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Lowering is ASCII-only: 'A' to 'Z' gain 32, and other bytes compare unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first value of a header, as a proxy-aware reader takes it.
std::string_view FirstHeaderValue(const net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers.all()) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// "host:port" or "[host]:port" -> host; nullopt when the text is not of
// that form (no port, too many colons, stray brackets).
std::optional<std::string_view> SplitHost(std::string_view address) {
  std::string_view host;
  std::string_view rest;
  // A bracketed host keeps its inner colons, so "[2001:db8::1]:8443" gives "2001:db8::1".
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    rest = address.substr(colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::string GetIPAddressFromRequest(const net::Request& request) {
  for (std::string_view header : {"X-Forwarded-For", "X-Real-Ip"}) {
    std::string_view value = FirstHeaderValue(request.headers, header);
    // Walk the items from the last to the first.
    for (;;) {
      const size_t comma = value.rfind(',');
      const std::string_view item =
          Trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
      const auto ip = ParseIp(item);
      if (ip && ip->IsGlobalUnicast() && !IsPrivateSubnet(*ip)) return std::string(item);
      if (comma == std::string_view::npos) break;
      value = value.substr(0, comma);
    }
  }
  const auto host = SplitHost(request.remote_address);
  if (host && ParseIp(*host)) return std::string(*host);
  return "";
}

}  // namespace utils
