// Percent-encoding of raw values (GUIDs, cursors, ids) put into request
// paths and queries. Each value is encoded exactly once, as one path segment
// or one query value; texts that are already form-encoded are not passed
// through it again.
// Pure functions: safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace api {

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) becomes %XX with
// upper-case hexadecimal digits, so a "+" reaches the server as a plus sign
// (not a blank), and a "/", "?" or "#" cannot change the path's shape.
std::string EscapeSegment(std::string_view raw);

}  // namespace api
