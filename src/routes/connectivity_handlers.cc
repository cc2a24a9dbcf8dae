#include "routes/connectivity_handlers.h"

#include <optional>
#include <vector>

#include "contexts/devices/devices.h"
#include "repos/api/online_status.h"

namespace routes {

void ConnectionHandler::Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  const std::vector<models::Connection> history = repos::api::OnlineStatus().ConnectionHistory();
  WriteJsonAnswer(w, 200, history);
}

void DevicesHandler::Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  // The status goes out first: the list cannot fail, and asking a LAN host
  // for it may take the request layer's whole time-out. The answer's own
  // status write below then changes nothing.
  w.WriteHeader(200);
  const std::optional<models::Devices> devices = contexts::devices::Go(ctx.lan_devices);
  WriteJsonLineAnswer(w, 200, Wrap("devices", devices));
}

void FakeOfflineHandler::ToggleFakeOffline(const RouteContext&, net::ResponseWriter& w,
                                           net::Request&) {
  const bool now_on = repos::api::OnlineStatus().ToggleFakeOfflineMode();
  WriteJsonAnswer(w, 200, Wrap("FakeOfflineMode", now_on));
}

}  // namespace routes
