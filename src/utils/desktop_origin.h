// The desktop API's origin rule, one for its HTTP routes and its WebSocket
// upgrades: what a web page in a browser on this machine may reach.
// Plain function without state; safe for concurrent use.
#pragma once

#include "net/http.h"

namespace utils {

// net::OriginAllowed over the desktop API's own ports
// (config::desktopServerPorts): no Origin header, the request's own host
// and port, or a loopback name on one of those ports.
bool DesktopOriginAllowed(const net::Request& request);

}  // namespace utils
