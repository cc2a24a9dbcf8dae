// The desktop route that lists the LAN hosts heard on the network.
// Safe for concurrent use.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

struct DiscoveryHandler {
  // GET "/discover_hosts" (no session check): 200 with the process-wide
  // host table's valid hosts as one JSON array ("[]" when none), keys
  // ip_address, port, host_name, host_guid and team_id, in no fixed order.
  static void Hosts(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

}  // namespace routes
