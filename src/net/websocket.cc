/*
 * Checks the parts of a WebSocket upgrade request that need no socket: whether its Origin is
 * acceptable, whether bytes are well-formed UTF-8, and whether a Sec-WebSocket-Key has the
 * accepted form. OriginAllowed splits the Origin's authority and the request's host with
 * SplitHostPort, which lowers hosts, and then compares host and port as plain strings.
 * SameOriginOrNone is OriginAllowed with an empty port list.
 */
#include "net/websocket.h"

#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <cctype>
#include <span>
#include <string>

namespace net {
namespace {

// Lowers ASCII letters byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// tolower as negative values, which would be undefined behaviour.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "host[:port]" ("[v6]:port" too); `default_port` when none is given.
bool SplitHostPort(std::string_view authority, std::string_view default_port, std::string* host,
                   std::string* port) {
  if (authority.empty()) return false;
  // A bracketed IPv6 host keeps its brackets, so "[::1]:13060" gives host "[::1]" and port
  // "13060", the spelling OriginAllowed compares against.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    *host = Lower(authority.substr(0, close + 1));
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) {
      *port = std::string(default_port);
      return true;
    }
    if (rest.front() != ':') return false;
    *port = std::string(rest.substr(1));
    // "[::1]:" has a colon but no port, so it fails rather than falling back to the default.
    return !port->empty();
  }
  // The last colon splits an unbracketed authority. In "localhost:13060.evil.example" the port
  // becomes "13060.evil.example", which never equals any listed port.
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    *host = Lower(authority);
    *port = std::string(default_port);
    return true;
  }
  *host = Lower(authority.substr(0, colon));
  *port = std::string(authority.substr(colon + 1));
  return !host->empty() && !port->empty();
}

}  // namespace

bool OriginAllowed(const Request& request, std::span<const int> loopback_ports) {
  // A request without Origin is accepted. An Origin header that is present but empty fails below,
  // since it has no "://".
  if (!request.headers.Has("Origin")) return true;
  const std::string origin = request.headers.Get("Origin");
  const size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = Lower(std::string_view(origin).substr(0, sep));
  std::string_view authority = std::string_view(origin).substr(sep + 3);
  // An origin is scheme://host[:port]; tolerate a trailing path.
  authority = authority.substr(0, authority.find('/'));
  std::string_view origin_default;
  if (scheme == "http" || scheme == "ws") {
    origin_default = "80";
  } else if (scheme == "https" || scheme == "wss") {
    origin_default = "443";
  } else {
    return false;
  }
  std::string origin_host, origin_port, host, port;
  if (!SplitHostPort(authority, origin_default, &origin_host, &origin_port)) return false;
  // The request's Host defaults to 443 under TLS and to 80 otherwise. If Host does not split (for
  // example when it is empty), the check goes on to the loopback rule.
  if (SplitHostPort(request.host, request.tls ? "443" : "80", &host, &port) &&
      origin_host == host && origin_port == port) {
    return true;
  }
  // Only these three lowered spellings count as loopback; "127.0.0.1.evil.example" is not one of
  // them.
  if (origin_host != "localhost" && origin_host != "127.0.0.1" && origin_host != "[::1]") {
    return false;
  }
  for (int listed : loopback_ports) {
    // Ports are compared as decimal text, so "013060" does not match 13060.
    if (origin_port == std::to_string(listed)) return true;
  }
  return false;
}

bool SameOriginOrNone(const Request& request) { return OriginAllowed(request, {}); }

bool IsUtf8(std::string_view bytes) {
  // Delegates to Beast's own checker, the same one the reader applies to text frames.
  return boost::beast::websocket::detail::check_utf8(bytes.data(), bytes.size());
}

bool IsWebSocketKey(std::string_view key) {
  // 16 bytes are 128 bits: 21 characters of six bits and one of two, then
  // two of padding.
  constexpr size_t kCharacters = 22;
  // 24 characters in all, the last two "==". The low bits of the 22nd character are not checked,
  // so a key with nonzero pad bits is accepted.
  if (key.size() != kCharacters + 2 || key.substr(kCharacters) != "==") return false;
  for (char c : key.substr(0, kCharacters)) {
    // Only the standard alphabet is accepted; the URL-safe '-' and '_' are refused.
    const bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!in_alphabet) return false;
  }
  return true;
}

}  // namespace net
