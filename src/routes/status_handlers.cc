#include "routes/status_handlers.h"

#include "config/config.h"
#include "discovery/discovery.h"
#include "models/json_writer.h"
#include "repos/api/online_status.h"
#include "routes/answers.h"
#include "routes/session_check.h"
#include "utils/lan_address.h"

namespace routes {
namespace {

bool Authorized(net::ResponseWriter& w, const net::Request& r) {
  if (apperrors::Status session = IsAuthorized(r); !session.ok()) {
    TriggerUnauthorizedRequest(w, session);
    return false;
  }
  return true;
}

}  // namespace

void StatusHandler::NetworkStatus(net::ResponseWriter& w, net::Request& r) {
  if (!Authorized(w, r)) return;
  models::JsonWriter json;
  json.BeginObject();
  json.Key("networkStatus");
  json.Bool(repos::api::OnlineStatus().IsOnline());
  json.EndObject();
  w.WriteHeader(200);
  w.Write(json.Take());
}

void StatusHandler::LocalIp(net::ResponseWriter& w, net::Request& r) {
  if (!Authorized(w, r)) return;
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
  w.WriteHeader(200);
  w.Write(json.Take());
}

}  // namespace routes
