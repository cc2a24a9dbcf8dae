// Desktop routes that report the service's state (the pending uploads,
// the online flag and the machine's LAN address; each checks the session
// first, 401 with the check's text) and forward the system-status probes
// (no session; 500 when a probe fails).
// Safe for concurrent use.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

struct StatusHandler {
  // GET "/status/pending_uploads": 200 {"pendingUploads": the plays
  // waiting, being uploaded or waiting for a retry}.
  static void PendingUploads(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/status/network_status": 200 {"networkStatus": the online flag}.
  static void NetworkStatus(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/status/local_ip": 200 {"hostName": the host name ("" when
  // unreadable), "localIp": the LAN address, "localPort": the chosen LAN API
  // port}; 500 when the machine has no LAN address.
  static void LocalIp(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

struct SystemStatusHandler {
  // GET "/system_status/antivirus" and "/system_status/power": always 500,
  // "Not implemented on this arch".
  static void AntiVirus(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  static void Power(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/system_status/firewall", "network", "wifi", "system": 200 with
  // the probe's record or list.
  static void Firewall(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  static void Network(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  static void Wifi(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  static void System(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

}  // namespace routes
