// The LAN host's intake of a change to a play it holds: the client's
// fields laid over the stored play, never its synced flag or recording
// time; a play already synced with the cloud service is not the host's to
// change. A play the change deletes has its media queued for deletion.
// Safe for concurrent use: holds no lock; changes of one play follow one
// another in the store, the last winning (each writes the whole form).
#pragma once

#include <cstdint>
#include <string_view>

#include "apperrors/status.h"
#include "mapdecode/value.h"
#include "queues/media/media_service.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"

namespace contexts::offline::patch_play {

inline constexpr std::string_view kNotOwnerText =
    "The play could not be updated because you are not the owner.";

// What a patch works on; the defaults are the process's.
struct PatchPlayDeps {
  const repos::db::PlaysDb& plays = repos::db::DefaultPlaysDb();
  const repos::db::EventsDb& events = repos::db::DefaultEventsDb();
  // Queues a deleted play's media folders; null: the module's MediaService.
  const queues::media::MediaService* media = nullptr;
};

// Lays `changes` (the body's "football_play" object: JSON key to value,
// numbers as their decimal text) over the stored play of `play_guid` with
// patcher::MapByJsonTag, for a request of `team_id` (the team its TeamId
// header authenticated), and writes the fields the changes name (with the
// revision) under `play_guid`: a "guid" among the changes never names
// another play. Failures, nothing
// written before the write: models::PlayNotFoundError when no play of that
// team has the GUID; the conversion failure of a change of the wrong type;
// InvalidArgument kNotOwnerText for a synced play; InvalidArgument
// create_play::kEventGuidRequiredText when the form's football_event_guid
// names a stored event of another team; read and write failures. The
// stored synced flag, client_created_at and team_id stay whatever the
// changes say. A play stored deleted afterwards has its media folders
// queued for deletion (that failure is returned; the change stays).
apperrors::Status PatchPlay(std::string_view play_guid, const mapdecode::Value::Object& changes,
                            int64_t team_id, const PatchPlayDeps& deps = {});

}  // namespace contexts::offline::patch_play
