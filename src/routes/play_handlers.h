// The desktop play routes: recording a play and attaching its image and
// video, the play list and count of an event, the latest play, one play,
// its change and soft delete, and the immediate upload of one play. Routes
// marked "session" first answer 401 without the one stored session.
// Handlers keep no state; safe for concurrent use.
#pragma once

#include <string_view>

#include "apperrors/status.h"
#include "mapdecode/value.h"
#include "net/http.h"
#include "routes/kit.h"

namespace routes {

// The 422 text of a create or update body without its "football_play"
// object.
inline constexpr std::string_view kNoPlayObjectText =
    "The request body must hold a \"football_play\" object.";
inline constexpr std::string_view kRequestedPlayNotFoundText =
    "The requested play could not be found.";

// The body of a play update, as both APIs read it: one JSON object whose
// "football_play" object is returned (numbers kept exact). Fails with
// ReadBody's error, the JSON reader's text (also for a body that is not an
// object), or InvalidArgument kNoPlayObjectText when "football_play" is
// absent or not an object; every failure is the route's 422.
apperrors::Result<mapdecode::Value::Object> DecodePlayChangesBody(const net::Request& r);

// The answer of a play patch route of either API, once `patched` is known:
// 404 for a play that is not stored, 422 for any other refusal; else 204,
// or with "respond" 200 {"football_play": the stored play} (500 when that
// read fails).
void AnswerPlayPatch(const RouteContext& ctx, net::ResponseWriter& w, const net::Request& r,
                     const std::string& play_guid, const apperrors::Status& patched);

struct PlaysHandler {
  // GET, HEAD "/football_events/{eventGuid}/plays" and POST "/plays": GET
  // to get, HEAD to head, any other method 405 with an empty body.
  static void Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // The event's plays from the query's "from_revision" (missing or not a
  // number: 0) as a bare JSON array, X-Total-Count their number; 500 on a
  // failure.
  static void get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // X-Total-Count the number of the event's plays not deleted, empty body;
  // 500 on a failure.
  static void head(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/plays/{playGuid}": the bare play (deleted ones too); 404
  // kRequestedPlayNotFoundText when not stored, 500 on a read failure.
  static void Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // PUT and PATCH "/plays/{playGuid}": lays the "football_play" object
  // (numbers exact) onto the play (contexts::PatchPlay). 422 for a body that
  // is not a JSON object (the reader's text) or has no "football_play"
  // object, 404 "The play could not be found." for a play not stored, 422
  // with the use case's text for other failures; 204, or with "respond" 200
  // {"football_play": play}.
  static void Patch(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // DELETE "/plays/{playGuid}": the soft delete (contexts::UpdatePlay with
  // deleted set). 404 for a play not stored, 500 for other failures; 204, or
  // with "respond" 200 {"football_play": the deleted play}.
  static void Delete(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/football_plays/{playGuid}/processSynchronously": the immediate
  // upload of an unsynced play; 204, 404 for a play not stored, 500 for
  // other failures.
  static void ProcessSynchronously(const RouteContext& ctx, net::ResponseWriter& w,
                                   net::Request& r);
};

// Session. GET "/football_events/{eventGuid}/plays/latest": 200
// {"football_play": play} with the event's latest play not deleted; 404
// kRequestedPlayNotFoundText without one; 422 on a failure.
void LocalFootballPlayLatest(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// Session. POST "/football_events/{eventGuid}/plays": creates the play of
// the body's "football_play" under the path's event; 201 {"football_play":
// play}; 422 for a body that cannot be decoded, has no "football_play"
// object, or is refused by the capture.
void LocalFootballPlayPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// Session. POST "/football_plays/{playGuid}/images" and "/videos": the
// capture of the body's image (video) for the path's play; 201
// {"football_play_image": image} ({"football_play_video": video}); 500 for
// a body that is not a JSON object, 422 for the capture's refusals.
void LocalImagePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
void LocalVideoPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

}  // namespace routes
