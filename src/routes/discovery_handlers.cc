/*
 * Answers the host listing with the shared host manager's hosts as JSON through WriteJsonAnswer,
 * always with status 200.
 */
#include "routes/discovery_handlers.h"

#include <vector>

#include "discovery/host_manager.h"

namespace routes {

void DiscoveryHandler::Hosts(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  const std::vector<discovery::HostRecord> hosts =
      discovery::GetSharedHostManagerInstance().GetAllHosts();
  WriteJsonAnswer(w, 200, hosts);
}

}  // namespace routes
