// The LAN host's intake of a change to an event it holds: the client's
// fields written over the stored event, but never its team or its synced
// and hosted flags; an event already synced with the cloud service is not
// the host's to change. A patch also drops the event's waiting video
// downloads and, for a deleted event, unhosts it and queues its plays'
// media for deletion.
// Safe for concurrent use: holds no lock; patches of one event follow one
// another in the store, the last winning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "models/events.h"
#include "queues/media/media_service.h"
#include "repos/db/events_db.h"

namespace contexts::offline::patch_event {

inline constexpr std::string_view kNotOwnerText =
    "The event could not be updated because the Host is not the owner.";

// The signed-in profile's team id.
int64_t getTeamID();

// What a patch works on; the defaults are the process's.
struct PatchEventDeps {
  const repos::db::EventsDb& events = repos::db::DefaultEventsDb();
  // Queues the media folders of an event's plays for deletion; null: the
  // module's MediaService.
  const queues::media::MediaService* media = nullptr;
};

// Applies `patch` (its guid set by the handler from the request path) to
// the stored event, for a request of `team_id` (the team its TeamId header
// authenticated):
// - not stored, or another team's: RecordNotFound(), nothing written;
// - team_id of the patch becomes the signed-in team; synced and hosted are
//   not written (they stay as the store holds them);
// - a synced event: InvalidArgument kNotOwnerText, nothing written, no
//   download touched;
// - the patch is written (the current revision stamped; headless false and
//   from_trade null when the patch lacks them) and the event read again;
//   either failure is returned;
// - an event not hosted is hosted (a failure ignored), and the event's
//   items leave the video download queue (ENV_VIDEOQUEUE);
// - a deleted event is unhosted and its plays' media folders are queued
//   for deletion; either failure is returned, and what was written stays.
apperrors::Status PatchEvent(models::FootballEventPatch patch, int64_t team_id,
                             const PatchEventDeps& deps = {});

}  // namespace contexts::offline::patch_event
