// Desktop routes of the team's events: list, create, read, update and
// delete (through the event use cases), hosting an event for the LAN
// clients, starting and cancelling an event's video download and export,
// opening the export folder, choosing the event whose plays are uploaded
// (start and stop of the upload queue) and the recording flag. Only the
// list, create, read and delete routes check the session headers first
// (401). Errors are the plain-text answers; JSON answers are whole values
// with nothing after them.
// Safe for concurrent use. The start-upload, stop-upload and recording
// handlers run one at a time under footballEventsHandlerLock (write mode),
// from their start until their answer is written, on every way out; the
// other handlers take no lock.
#pragma once

#include <string_view>

#include "apperrors/status.h"
#include "concurrency/mutex.h"
#include "models/events.h"
#include "net/http.h"
#include "routes/kit.h"

namespace routes {

// GET "/football_events": the team's events as a JSON array ("[]" for
// none), from the query value from_revision (a decimal integer; absent or
// not a number: 0, every event). A failed listing is 500.
void FootballEventsIndex(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// POST "/football_events" with the event's keys at the top level of the
// body (FootballEventMapper): creates it, hosted and unsynced, and answers
// 201 with the event as read back. A body that cannot be read, or a create
// that fails, is 422 with its text; a body that is not a JSON object, or a
// failed read-back, is 500.
void FootballEventsPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// GET "/football_events/{eventGuid}": 200 with the event, an empty event
// record when it is not stored; a failed read is 500.
void FootballEventsShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// PUT and PATCH "/football_events/{eventGuid}" with {"football_event":
// FootballEventPatch} (the first JSON value of the body; anything after it
// is ignored): patches the event of the path (a guid, team_id or synced of
// the body has no effect). 204, or with the "respond" option 200 and the
// stored event (a failed read of it is 500). A body that cannot be decoded
// is 422 with the decoder's text, one without "football_event" (or with
// null) 422 kMissingFootballEventText, a failed patch 422 with its text.
void LocalFootballEventPut(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
void LocalFootballEventPatch(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
// DELETE "/football_events/{eventGuid}": 204 with no body; a failed delete
// (an event that is not stored included) is 500. "respond" is not read.
void FootballEventsDelete(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

struct FootballEventsHandler {
  // PUT "/football_events/{eventGuid}/host" with {"Hosted": flag} (keys in
  // any letter case; absent: false): sets the event's hosted flag, 200
  // with no body. A body that cannot be read or parsed is 422 with the
  // error's text; a flag that cannot be stored (an event that is not
  // stored included) is 500.
  static void Host(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/football_events/{eventGuid}/download": starts downloading the
  // event's play videos, 200 with no body; the outcome is pushed.
  static void Download(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/football_events/{eventGuid}/export": starts the event's export,
  // 200 with no body; the outcome is pushed.
  static void Export(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/football_events/{eventGuid}/cancelDownloadExport" and GET
  // "/football_events/cancelDownloadExport": cancels whatever download and
  // export runs (the GUID selects nothing), 200 with no body.
  static void CancelDownloadExport(const RouteContext& ctx, net::ResponseWriter& w,
                                   net::Request& r);
  // GET "/football_events/{eventGuid}/openExportFolder": opens the event's
  // export folder on the desktop and answers 200 with {"exportFolderPath":
  // path} (the empty text for an event that cannot be read).
  static void OpenExportFolder(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/football_events/{eventGuid}/startUploadQueue": unless the event
  // uploads already, the delayed-trade poster watches it, the play upload
  // queue is rebuilt from its unsynced plays on a background task, and it
  // becomes the currently uploading event (named "Game" or "Practice" by
  // its type when it has no name; left as it was when the event cannot be
  // read). 200 with no body.
  static void StartUploadQueue(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/football_events/stopUploadQueue": the poster watches no event;
  // while an event uploads, the play upload queue and its retries are
  // emptied and no event uploads any more. 200 with no body.
  static void StopUploadQueue(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // POST "/football_events/recording" with {"Recording": flag} (any letter
  // case; absent: false): stores the recording flag, 200 with no body; a
  // body that cannot be read or parsed is 422 with the error's text.
  static void Recording(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

// The update routes' answer to a body without "football_event".
inline constexpr std::string_view kMissingFootballEventText =
    "The request body needs a \"football_event\" object.";

// The body of an event update, as both APIs read it: {"football_event":
// FootballEventPatch}, the first JSON value of the body (anything after it
// is ignored). Fails with ReadBody's error, the JSON reader's text, or
// InvalidArgument kMissingFootballEventText when the object is absent or
// null; every failure is the route's 422.
apperrors::Result<models::FootballEventPatch> DecodeEventPatchBody(const net::Request& r);

// The one lock of the start-upload, stop-upload and recording handlers.
concurrency::SharedMutex& footballEventsHandlerLock();

// Waits until the upload queue rebuilds started by StartUploadQueue have
// ended (tear-down, tests).
void JoinUploadQueueRebuilds();

}  // namespace routes
