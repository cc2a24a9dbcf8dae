// Desktop routes about connectivity: the history of online checks, the
// devices known to the team's LAN host, and the fake-offline switch. None
// changes stored data.
// Safe for concurrent use.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

struct ConnectionHandler {
  // GET "/connection_history" (session check): 200 with the last 60
  // online checks, oldest first, as one JSON array ("[]" when none).
  static void Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

struct DevicesHandler {
  // GET "/devices" (session check): 200, then {"devices": the device list
  // of the mode} and a line feed; null while no mode is chosen. A LAN
  // client asks ctx.lan_devices.
  static void Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

struct FakeOfflineHandler {
  // GET "/fakeOffline" (no session check): turns the fake-offline switch
  // over (turning it on reports one failure) and answers 200
  // {"FakeOfflineMode": the new value}.
  static void ToggleFakeOffline(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

}  // namespace routes
