// Desktop routes that report the service's state: the online flag and the
// machine's LAN address. Both check the session first (401 with the
// check's text).
// Safe for concurrent use.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

struct StatusHandler {
  // GET "/status/network_status": 200 {"networkStatus": the online flag}.
  static void NetworkStatus(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/status/local_ip": 200 {"hostName": the host name ("" when
  // unreadable), "localIp": the LAN address, "localPort": the chosen LAN API
  // port}; 500 when the machine has no LAN address.
  static void LocalIp(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

}  // namespace routes
