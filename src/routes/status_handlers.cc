#include "routes/status_handlers.h"

#include "config/config.h"
#include "discovery/discovery.h"
#include "repos/api/online_status.h"
#include "utils/lan_address.h"

namespace routes {

void StatusHandler::NetworkStatus(const RouteContext& ctx, net::ResponseWriter& w,
                                  net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  WriteJsonAnswer(w, 200, Wrap("networkStatus", repos::api::OnlineStatus().IsOnline()));
}

void StatusHandler::LocalIp(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  auto address = utils::GetLocalIp();
  if (!address.ok()) {
    TriggerInternalErrorResponse(w, address.status());
    return;
  }
  models::JsonWriter json;
  json.BeginObject();
  json.Key("hostName");
  json.String(discovery::GetHostName());
  json.Key("localIp");
  json.String(*address);
  json.Key("localPort");
  json.Int(config::GetLanServerPort());
  json.EndObject();
  WriteJsonAnswer(w, 200, json);
}

}  // namespace routes
