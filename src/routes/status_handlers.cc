/*
 * Answers the status routes in two groups. The session-checked routes read the pending-upload list
 * from the route context, the online flag and the machine's LAN address. The system-status probes
 * take no session and go through one shared template: a failed Result becomes an internal-error
 * answer with its status, and a successful one becomes 200 with the value as JSON. AntiVirus and
 * Power never probe anything and always answer an internal error.
 */
#include "routes/status_handlers.h"

#include "config/config.h"
#include "discovery/discovery.h"
#include "repos/api/online_status.h"
#include "system_status/firewall/firewall.h"
#include "system_status/network/network.h"
#include "system_status/system/system.h"
#include "system_status/wifi/wifi.h"
#include "utils/lan_address.h"

namespace routes {
namespace {

// The status text both unimplemented probes hand to TriggerInternalErrorResponse.
inline constexpr char kNotImplementedText[] = "Not implemented on this arch";

// The one writer of the probe routes.
template <class T>
void writeResponse(net::ResponseWriter& w, const apperrors::Result<T>& probe) {
  // A failed probe ends here with its own status, so only a successful Result is dereferenced; T
  // must be a type WriteJsonAnswer can serialize.
  if (!probe.ok()) {
    TriggerInternalErrorResponse(w, probe.status());
    return;
  }
  WriteJsonAnswer(w, 200, *probe);
}

}  // namespace

void StatusHandler::PendingUploads(const RouteContext& ctx, net::ResponseWriter& w,
                                   net::Request& r) {
  // CheckSession writes the refusal itself (401 with its text), so returning at once avoids
  // writing a second answer.
  if (!CheckSession(ctx, w, r)) return;
  WriteJsonAnswer(w, 200, Wrap("pendingUploads", ctx.background.PendingUploads()));
}

void StatusHandler::NetworkStatus(const RouteContext& ctx, net::ResponseWriter& w,
                                  net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  // Wrap yields a one-key object, e.g. {"networkStatus":false} before the service has gone online.
  WriteJsonAnswer(w, 200, Wrap("networkStatus", repos::api::OnlineStatus().IsOnline()));
}

void StatusHandler::LocalIp(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  // The address is looked up before any JSON is built, so a machine without a LAN address gets
  // only the 500 answer while the status text is printed.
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

// Neither the context nor the request is read: no session is checked and nothing is probed.
void SystemStatusHandler::AntiVirus(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  TriggerInternalErrorResponse(w, apperrors::Status::Internal(kNotImplementedText));
}

void SystemStatusHandler::Power(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  TriggerInternalErrorResponse(w, apperrors::Status::Internal(kNotImplementedText));
}

void SystemStatusHandler::Firewall(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  // The probe runs afresh on each request; nothing is cached between calls.
  writeResponse(w, system_status::firewall::GetFirewallStatus());
}

void SystemStatusHandler::Network(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  writeResponse(w, system_status::network::GetNetworkStatus());
}

void SystemStatusHandler::Wifi(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  writeResponse(w, system_status::wifi::GetWifiStatus());
}

void SystemStatusHandler::System(const RouteContext&, net::ResponseWriter& w, net::Request&) {
  writeResponse(w, system_status::system::GetSystemStatus());
}

}  // namespace routes
