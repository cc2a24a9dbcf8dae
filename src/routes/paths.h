// URL path helpers shared by the routers and the static step: the clean
// form of a path and its escaping for a Location header.
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace routes {

// The clean form of a request path: "." and ".." segments resolved (never
// above the root), repeated "/" joined, a trailing "/" kept, and a leading
// "/" added when missing; "" becomes "/".
std::string CleanPath(std::string_view path);

// Percent-encodes what may not stand in a URL path as it is (blanks,
// "?", "#", "%", controls, bytes above 0x7f ...); "/" stays.
std::string EscapePath(std::string_view path);

}  // namespace routes
