// The address of the machine that sent an HTTP request, looking through
// the proxy headers first. The result is recorded for display only (the
// device list); it proves nothing about the sender.
// Plain function without state; safe for concurrent use.
#pragma once

#include <string>

#include "net/http.h"

namespace utils {

// The first item, walking "X-Forwarded-For" and then "X-Real-Ip" each from
// its last comma-separated item to its first (items trimmed of blanks),
// that is a global unicast address outside the private ranges
// (IsPrivateSubnet); else the host of the request's remote address when
// that is "host:port" with an IP host; else "".
std::string GetIPAddressFromRequest(const net::Request& request);

}  // namespace utils
