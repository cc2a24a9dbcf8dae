/*
 * Answers the host listing with every host the shared host manager returns, serialized by
 * models::ToJson, with status 200 set before the body.
 */
#include "routes/discovery_handler.h"

#include <string>
#include <vector>

#include "discovery/host_manager.h"
#include "models/json_form.h"

namespace routes {

void DiscoveryHandler::Hosts(net::ResponseWriter& w, net::Request&) {
  const std::vector<discovery::HostRecord> hosts =
      discovery::GetSharedHostManagerInstance().GetAllHosts();
  const std::string body = models::ToJson(hosts);
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace routes
