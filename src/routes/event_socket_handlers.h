// The event sockets: WebSockets that join the room of one event, every
// message of a room's client reaching every other client of that room.
// Each socket is served on its request's task until it closes.
// Safe for concurrent use.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

// LAN route GET "/lan/ws/events/{eventGuid}": for an authenticated LAN
// client (401 otherwise), in "lanserver" mode (422 "The application is not
// in Host mode."), for a stored event of the signed-in team (a read
// failure 422, another team's or an unknown event 404, both "The requested
// event could not be found."), joins the event's room on this machine's
// room hub, its upgrade taking no Origin or its own host and port alone
// (net::SameOriginOrNone). The event is read through ctx.events.
void EventSocketGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// Desktop route GET "/ws/events/{eventGuid}" (no session check): for a
// stored event of the signed-in team (answers as above), joins the event's
// room through the messenger of the current mode, its upgrade under the
// desktop API's origin rule (utils::DesktopOriginAllowed, as its HTTP
// routes and "/websocket" take); a messenger that cannot connect is
// answered 500, its failure printed on standard output.
void EventSocketLocalGet(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

}  // namespace routes
