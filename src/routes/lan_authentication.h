// The LAN API's one authentication scheme: the request's TeamId header
// must name the team signed in on this machine while it is the LAN host.
// It reads no credential of the caller. Safe for concurrent use.
#pragma once

#include "net/http.h"

namespace routes {

// True when the request may use the LAN API: TeamId holds an optional sign
// and decimal digits only (nothing else, no blanks), and this machine is
// reachable for that team (contexts/offline/reachable). A missing or
// unreadable header prints "No team id passed" on standard output.
bool authenticateClient(const net::Request& request);

}  // namespace routes
