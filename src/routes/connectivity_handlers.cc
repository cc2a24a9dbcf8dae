#include "routes/connectivity_handlers.h"

#include <optional>
#include <string>
#include <vector>

#include "contexts/devices/devices.h"
#include "models/json_form.h"
#include "repos/api/online_status.h"
#include "routes/answers.h"
#include "routes/session_check.h"

namespace routes {

void ConnectionHandler::Get(net::ResponseWriter& w, net::Request& r) {
  if (apperrors::Status session = IsAuthorized(r); !session.ok()) {
    TriggerUnauthorizedRequest(w, session);
    return;
  }
  const std::vector<models::Connection> history = repos::api::OnlineStatus().ConnectionHistory();
  const std::string body = models::ToJson(history);
  w.WriteHeader(200);
  w.Write(body);
}

void DevicesHandler::Get(net::ResponseWriter& w, net::Request& r) {
  if (apperrors::Status session = IsAuthorized(r); !session.ok()) {
    TriggerUnauthorizedRequest(w, session);
    return;
  }
  // The status goes out first: the list cannot fail, and asking a LAN host
  // for it may take the request layer's whole time-out.
  w.WriteHeader(200);
  const std::optional<models::Devices> devices = contexts::devices::Go();
  models::JsonWriter json;
  json.BeginObject();
  json.Key("devices");
  models::WriteJson(json, devices);
  json.EndObject();
  w.Write(json.Take() + "\n");
}

void FakeOfflineHandler::ToggleFakeOffline(net::ResponseWriter& w, net::Request&) {
  const bool now_on = repos::api::OnlineStatus().ToggleFakeOfflineMode();
  models::JsonWriter json;
  json.BeginObject();
  json.Key("FakeOfflineMode");
  json.Bool(now_on);
  json.EndObject();
  w.WriteHeader(200);
  w.Write(json.Take());
}

}  // namespace routes
