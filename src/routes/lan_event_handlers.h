// LAN routes through which a team's LAN clients list, create, read and
// change the events and plays that this LAN host holds. Every handler first
// runs the TeamId check (401) and then reaches only the records of the team
// it authenticated: another team's event or play is answered as not
// stored. Answers are one-key JSON objects ended by a line feed, an empty
// list as null; errors are the plain-text answers.
// Handlers keep no state and take no lock; safe for concurrent use.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

// GET "/lan/teams/{teamId}/football_events": 200 {"football_events": the
// team's hosted or deleted events from the query's "from_revision" (absent
// or unreadable: 0)}. A teamId that is not a decimal integer is 400 with
// the conversion's text, one that is not the authenticated team 401
// kDefaultUnauthorizedText; a failed search 422 with its text.
void OfflineFootballEventsIndex(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// POST "/lan/teams/{teamId}/football_events" with {"football_event":
// {...}} read by dotted paths: stores the event under the path's team
// (whatever the body says; it must be the authenticated one), 201
// {"football_event": event}. A body that cannot be read is 422, one that is
// not a JSON object (or a teamId that is not a number) 500, a refusal of
// the intake 422 with its text.
void OfflineFootballEventPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// GET "/lan/football_events/{eventGuid}": 200 {"football_event": event},
// hosted, deleted or not; 404 with the store's "not found" text for an
// event that is not stored or is another team's.
void OfflineFootballEventShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// PUT and PATCH "/lan/football_events/{eventGuid}" with {"football_event":
// FootballEventPatch}: the intake's patch of the path's event (422 with the
// decoder's or the intake's text), then 204, or with "respond" 200
// {"football_event": event} (500 when it cannot be read).
void OfflineFootballEventPut(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
void OfflineFootballEventPatch(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// GET "/lan/football_events/{eventGuid}/plays/latest": 200 {"football_play":
// the event's non-deleted play with the highest number}; none (or another
// team's) 404 kRequestedPlayNotFoundText; a failed read 422.
void OfflineFootballPlayLatest(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// GET "/lan/football_events/{eventGuid}/plays": 200 {"football_plays": the
// event's plays from "from_revision"}, null for none and for another
// team's event; a failure is 500.
void OfflineFootballPlaysIndex(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// POST "/lan/football_events/{eventGuid}/plays" with {"football_play":
// CreatePlayForm}: the intake's create under the path's event, 201
// {"football_play": play}; 422 for a body that cannot be decoded, one
// without a "football_play" object, or the intake's refusal.
void OfflineFootballPlayPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// GET "/lan/football_plays/{playGuid}": 200 {"football_play": play}
// (deleted ones too); 404 kRequestedPlayNotFoundText when not stored or
// another team's, 404 with the error's text when the read fails.
void OfflineFootballPlayShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// PUT and PATCH "/lan/football_plays/{playGuid}": the intake's patch of
// the path's play with the body's "football_play" object (a "guid" in it
// names no other play). 422 for a body that is not such an object or a
// refused change, 404 "The play could not be found." for a play not stored
// (or another team's); 204, or with "respond" 200 {"football_play": play}.
void OfflineFootballPlayPatch(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

}  // namespace routes
