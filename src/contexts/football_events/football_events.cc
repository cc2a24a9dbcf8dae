#include "contexts/football_events/football_events.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "contexts/offline/create_event/create_event.h"
#include "contexts/record_key.h"
#include "current_user/client_settings.h"
#include "queues/events/event_upload.h"
#include "queues/media/media_service.h"
#include "queues/priority/priority_queue_manager.h"
#include "repos/api/events/events_api.h"
#include "repos/api/plays/plays_api.h"
#include "repos/common.h"
#include "setup/environment/environment.h"

namespace contexts::football_events {
namespace {

using apperrors::Result;
using apperrors::Status;

bool OnLanHost() {
  return current_user::ClientSettingsService().GetMode() ==
         current_user::ApplicationMode::kLanServer;
}

int64_t TeamId() { return repos::Common{}.GetTeamID(); }

Status NotFound() { return Status::NotFound(kEventNotFoundText); }
Status NotOwner() { return Status::PermissionDenied(kNotOwnerText); }

// The remote party's event list, stored locally; the local records are
// answered whatever it gives.
void SyncEventsFromRemote() {
  if (OnLanHost()) return;
  repos::api::events::EventsApi().GetEvents().IgnoreError();
}

std::string VideoQueue() {
  const char* name = std::getenv(setup::environment::kVideoQueue);
  return name != nullptr && *name != '\0' ? name : "videoQueue";
}

Status DeleteMediaForEvent(std::string_view guid) {
  return queues::media::MediaService().DeleteMediaForEvent(guid);
}

}  // namespace

FootballEvents::FootballEvents(const repos::db::EventsRepository& events) : events_(events) {}

Status FootballEvents::CreateEvent(models::FootballEvent event) const {
  // The GUID names the event's record and its folders; the LAN intake's
  // text serves both doors.
  RETURN_IF_ERROR(CheckGuid(event.guid, offline::create_event::kGuidRequiredText));
  event.team_id = TeamId();
  event.synced = false;
  event.hosted = true;
  RETURN_IF_ERROR(events_.SaveEvent(event));
  // The queue tries the event on a task of its own and returns at once.
  queues::events::AddEventToUpload(event.guid);
  return Status::Ok();
}

Result<models::FootballEvents> FootballEvents::GetEvents(int64_t from_revision) const {
  repos::api::plays::ResetPlaysCursors();
  SyncEventsFromRemote();
  ASSIGN_OR_RETURN(models::FootballEvents events, events_.GetEvents(from_revision));
  if (!events.empty()) {
    // Only the revision: writing back the copy read above would undo a
    // change made since (an upload's cloud id, a patch).
    RETURN_IF_ERROR(events_.StampEventRevision(events.back().guid));
  }
  return events;
}

Result<models::FootballEvent> FootballEvents::GetEvent(std::string_view guid) const {
  SyncEventsFromRemote();
  return events_.GetEvent(guid);
}

Status FootballEvents::PatchEvent(models::FootballEventPatch patch) const {
  const std::string guid = patch.guid.value_or("");
  Result<models::FootballEvent> stored = events_.GetEvent(guid);
  if (!stored.ok()) return NotFound();
  // A GUID not stored becomes a new event's key.
  if (stored->guid.empty()) {
    RETURN_IF_ERROR(CheckGuid(guid, offline::create_event::kGuidRequiredText));
  }
  patch.team_id = TeamId();
  patch.synced = stored->synced;

  if (stored->synced) {
    if (OnLanHost()) return NotOwner();
    RETURN_IF_ERROR(repos::api::events::EventsApi().PatchEvent(patch));
    Result<models::FootballEvent> patched = events_.GetEvent(guid);
    if (!patched.ok()) return NotFound();
    if (patched->deleted) return DeleteMediaForEvent(guid);
    return Status::Ok();
  }

  // A stored event keeps its synced flag as it stands in the store: the one
  // read above would undo an upload's answer stored meanwhile. A new one is
  // stored unsynced.
  if (!stored->guid.empty()) patch.synced.reset();
  RETURN_IF_ERROR(events_.PatchEvent(patch));
  Result<models::FootballEvent> patched = events_.GetEvent(guid);
  if (!patched.ok()) return NotFound();
  if (patched->deleted) return DeleteMediaForEvent(guid);
  // A local change makes the event this machine's to host again.
  if (!patched->hosted) events_.HostEvent(guid, true).IgnoreError();
  return Status::Ok();
}

Status FootballEvents::UpdateEvent(models::FootballEvent event) const {
  Result<models::FootballEvent> stored = events_.GetEvent(event.guid);
  if (!stored.ok()) return NotFound();
  event.team_id = TeamId();
  event.synced = stored->synced;
  if (!event.synced) {
    // A deletion writes only what it changes: the copy read above would
    // undo an upload's answer (cloud id, synced) stored meanwhile.
    RETURN_IF_ERROR(event.deleted ? events_.MarkEventDeleted(event.guid, event.team_id)
                                  : events_.SaveEvent(event));
  } else {
    if (OnLanHost()) return NotOwner();
    RETURN_IF_ERROR(repos::api::events::EventsApi().PutEvent(event));
  }
  return DeleteMediaForEvent(event.guid);
}

Status FootballEvents::DeleteEvent(std::string_view guid) const {
  ASSIGN_OR_RETURN(models::FootballEvent stored, events_.GetEvent(guid));
  if (stored.guid.empty()) return NotFound();
  stored.deleted = true;
  RETURN_IF_ERROR(UpdateEvent(std::move(stored)));
  queues::priority::PriorityQueueManager::DeleteForEvent(VideoQueue(), std::string(guid));
  return events_.HostEvent(guid, false);
}

}  // namespace contexts::football_events
