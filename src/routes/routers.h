// The two APIs' routers: the desktop API (loopback) and the LAN API
// ("/lan/..." routes). Each is built once at start-up, before any server
// runs, and only read afterwards. Their handlers are bound to a RouteContext
// of the process's real repositories.
#pragma once

#include <memory>

#include "routes/router.h"

namespace routes {

// The desktop router. Its routes, and the push hub that the "/websocket"
// route serves, are added here in the API's order as their handlers are
// built; a request no built route serves is answered by the router's
// clean-path and 404 rules.
std::unique_ptr<Router> NewDesktopRouter();

// The LAN router, its routes in the API's order as they are built;
// building it has no other effect.
std::unique_ptr<Router> NewLANRouter();

}  // namespace routes
