/*
 * Moves events between the remote party and the injected local store. Each path is built from the
 * current mode, team and guid and sent through the request processor, and each answered event is
 * marked synced and saved. In cloud mode the list fetch adds a from_updated_at query from a
 * process-wide cursor, which GetEvents moves after a fully saved list and ResetEventsCursor
 * clears. Sends check the online status first; PostEvent and PostEventForPlay skip synced events,
 * and PUT and PATCH failures go through SendFailure.
 */
#include "repos/api/events/events_api.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/escape.h"
#include "api/process_state.h"
#include "apperrors/store_errors.h"
#include "concurrency/mutex.h"
#include "config/config.h"
#include "logging/log.h"
#include "queues/media/media_service.h"
#include "repos/api/events/cursor_text.h"
#include "repos/api/online_status.h"

namespace repos::api::events {
namespace {

using apperrors::Status;

// The event list cursor: the latest updated_at the cloud service reported.
struct Cursor {
  concurrency::Mutex mu;
  // Absent until a cloud list is fully saved; a zero time is treated like absent when the path is
  // built.
  std::optional<models::Time> last_updated GUARDED_BY(mu);
};
Cursor& EventsCursor() {
  // Created on first use and never destroyed.
  static auto* cursor = new Cursor();
  return *cursor;
}

bool InCloudMode() { return ::api::CurrentMode() == ::api::AppMode::kCloud; }
bool Online() { return OnlineStatus().IsOnline(); }

// The LAN route is relative; the cloud one hangs under the configured teams route.
std::string TeamEventsPath(bool cloud) {
  const std::string team = std::to_string(::api::CurrentProfile().team_id);
  if (!cloud) return "teams/" + team + "/football_events";
  return config::Api().Teams + "/" + team + "/football_events";
}

std::string EventListPath() {
  const bool cloud = InCloudMode();
  std::string path = TeamEventsPath(cloud);
  if (!cloud) return path;
  Cursor& c = EventsCursor();
  concurrency::MutexLock lock(c.mu);
  // The lock is held only while the cursor is read, so it is released before the request is sent.
  if (c.last_updated.has_value() && !c.last_updated->IsZero()) {
    path += "?from_updated_at=" + TimeCursorText(*c.last_updated);
  }
  return path;
}

std::string OneEventPath(std::string_view event_guid) {
  const std::string guid = ::api::EscapeSegment(event_guid);
  if (InCloudMode()) return config::Api().FootballEvents + "/" + guid;
  return "football_events/" + guid;
}

// The latest updated_at of the list; the first among equal instants wins.
models::Time LatestUpdatedAt(const std::vector<models::FootballEventResponse>& events) {
  // front() needs a non-empty list, which the caller checks first. Instants are compared, so
  // 12:00:09.9+02:00 (10:00:09.9Z) beats 10:00:05Z and keeps its own offset.
  models::Time latest = events.front().updated_at;
  for (const auto& e : events) {
    if (e.updated_at.After(latest)) latest = e.updated_at;
  }
  return latest;
}

// A failed PUT or PATCH: the request layer's own failure means the owner
// of the event could not be reached.
Status SendFailure(const Status& s) {
  // Only an API error with 404 becomes the not-owner text; other statuses are reduced by
  // ParseApiError, as they are for fetches.
  if (::api::IsApiError(s, 404)) return Status::Api(404, kNotOwnerEventText);
  return ::api::ParseApiError(s);
}

// Sends refuse offline with Unavailable, whereas fetches return Ok.
Status NotConnected() { return Status::Unavailable(kNotConnectedEventText); }

}  // namespace

// A test replaces both the store and the media callback through the deps constructor.
EventsApiDeps DefaultEventsApiDeps() {
  return EventsApiDeps{
      .events_db = repos::db::EventsDb(),
      .delete_media_for_event =
          [](std::string_view event_guid) {
            return queues::media::MediaService().DeleteMediaForEvent(event_guid);
          },
  };
}

EventsApi::EventsApi() : EventsApi(DefaultEventsApiDeps()) {}
EventsApi::EventsApi(EventsApiDeps deps) : deps_(std::move(deps)) {}

Status EventsApi::GetEvents() const {
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Ok();
  }
  auto got =
      ::api::Processor().Get<models::FootballEventsResponse>(EventListPath(), ::api::Body::None());
  if (!got.ok()) return ::api::ParseApiError(got.status());
  const models::FootballEventsResponse& answer = *got;

  models::FootballEvents events = models::ToFootballEvents(answer);
  for (models::FootballEvent& event : events) {
    // The event is marked synced before saving, so the stored row records it as matching the
    // remote copy.
    event.synced = true;
    RETURN_IF_ERROR(deps_.events_db.SaveEvent(event));
    // Deletion runs only when a callback was supplied, and only after the save succeeded.
    if (event.deleted && deps_.delete_media_for_event) {
      // The event is stored; media that cannot be queued stays on disk.
      deps_.delete_media_for_event(event.guid).IgnoreError();
    }
  }

  // Only the cloud service's lists carry revision 0; the cursor moves only
  // once every listed event is stored.
  if (answer.football_events.has_value() && !answer.football_events->empty() &&
      answer.football_events->front().revision == 0) {
    // The list is non-empty here, as LatestUpdatedAt needs. The cursor is overwritten rather than
    // compared, so an earlier list moves it back.
    const models::Time latest = LatestUpdatedAt(*answer.football_events);
    Cursor& c = EventsCursor();
    concurrency::MutexLock lock(c.mu);
    c.last_updated = latest;
  }
  return Status::Ok();
}

Status EventsApi::GetEvent(std::string_view event_guid) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Ok();
  }
  auto got = ::api::Processor().Get<models::FootballEventApiResponse>(OneEventPath(event_guid),
                                                                      ::api::Body::None());
  if (!got.ok()) return ::api::ParseApiError(got.status());
  models::FootballEventApiResponse& answer = *got;
  // Unlike GetEvents, deletion comes before the save and uses the requested guid rather than the
  // answered one.
  if (answer.football_event.deleted && deps_.delete_media_for_event) {
    // Media that cannot be queued stays on disk; the event is still stored.
    deps_.delete_media_for_event(event_guid).IgnoreError();
  }
  answer.football_event.synced = true;
  return deps_.events_db.SaveEvent(answer.football_event);
}

Status EventsApi::PostEventForPlay(const models::Play& play) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return NotConnected();
  }
  // An event that is not stored cannot be sent: posting an empty event
  // would only create a nameless one remotely.
  ASSIGN_OR_RETURN(models::FootballEvent event,
                   deps_.events_db.FindEvent(play.football_event_guid));
  // The stored copy's synced flag decides, not anything on the play; PostEvent checks online and
  // synced once more.
  if (event.synced) {
    logging::WithFields({{"playGuid", logging::V(play.guid)}})
        .Debug("Post Event for Play already processed");
    return Status::Ok();
  }
  return PostEvent(event);
}

Status EventsApi::PostEvent(const models::FootballEvent& event) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return NotConnected();
  }
  if (event.synced) {
    logging::WithFields({{"eventGuid", logging::V(event.guid)}, {"eventId", logging::V(event.id)}})
        .Debug("Post Event already processed");
    return Status::Ok();
  }
  // The answer, not the sent event, is stored, so fields the remote party fills, such as the id,
  // reach the local row.
  models::FootballEventApiRequest body{event};
  auto answer = ::api::Processor().Post<models::FootballEventApiResponse>(
      TeamEventsPath(InCloudMode()), ::api::Body::Of(body));
  if (!answer.ok()) return ::api::ParseApiError(answer.status());
  answer->football_event.synced = true;
  return deps_.events_db.SaveEvent(answer->football_event);
}

Status EventsApi::PutEvent(const models::FootballEvent& event) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return NotConnected();
  }
  models::FootballEventApiRequest body{event};
  auto answer = ::api::Processor().PutWithReturn<models::FootballEventApiResponse>(
      OneEventPath(event.guid), ::api::Body::Of(body));
  if (!answer.ok()) return SendFailure(answer.status());
  answer->football_event.synced = true;
  return deps_.events_db.SaveEvent(answer->football_event);
}

Status EventsApi::PatchEvent(const models::FootballEventPatch& event) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return NotConnected();
  }
  models::FootballEventApiPatchRequest body{event};
  auto answer = ::api::Processor().PatchWithReturn<models::FootballEventApiPatchResponse>(
      OneEventPath(event.guid.value_or("")), ::api::Body::Of(body));
  if (!answer.ok()) return SendFailure(answer.status());
  answer->football_event.synced = true;
  // The answered patch goes to the store's PatchEvent rather than SaveEvent.
  return deps_.events_db.PatchEvent(answer->football_event);
}

void ResetEventsCursor() {
  Cursor& c = EventsCursor();
  concurrency::MutexLock lock(c.mu);
  // The cursor is reset rather than set to a zero time; either one gives an unfiltered next list.
  c.last_updated.reset();
}

}  // namespace repos::api::events
