// Changing and soft-deleting a recorded play: a play that is not synced is
// changed in the local store first and then, online and outside
// "lanserver" mode, sent to the remote party; a synced play is changed at
// the remote party first and its answer stored; in "lanserver" mode a
// synced play belongs to another machine and is not changed. A play that
// ends up deleted has its media folders queued for deletion. The change is
// always written under the play that the caller names (a "guid" in the
// change itself never redirects it). Used by the desktop API and the LAN
// host's intake.
// No state, no lock: safe for concurrent use. A local change writes only
// what it changes (a patch the fields its change names, a soft delete the
// flag), so that a write made meanwhile by another path stays.
#pragma once

#include <string_view>

#include "apperrors/status.h"
#include "mapdecode/value.h"
#include "models/plays.h"

namespace contexts {

inline constexpr char kNotOwnerPlayText[] =
    "The play could not be updated because you are not the owner.";

// Lays `params` (JSON key to value, integers exact: mapdecode::ParseJsonExact)
// onto the stored play with patcher::MapByJsonTag, keeping the stored
// synced flag and client_created_at whatever `params` says, and stores or
// sends it by the rule above (stored here: only the fields `params` names,
// with the revision). Failures, first one returned:
// models::PlayNotFoundError for a GUID that is not stored; the change
// map's conversion failure (nothing stored or sent); read and store
// failures; kNotOwnerPlayText; the remote layer's texts ("You must be
// connected to save the play.", "The play could not be saved because you
// are not connected to the owner of the play."); the media deletion's
// failure (the change is stored then).
apperrors::Status PatchPlay(std::string_view play_guid, const mapdecode::Value::Object& params);

// Stores or sends the whole `play` (a soft delete passes the stored play
// with deleted set) by the same rule, with the stored synced flag and
// client_created_at, under `play_guid`. Returns the play as stored
// afterwards; failures as PatchPlay (no conversion failure; an event read
// failure comes before anything is written).
apperrors::Result<models::Play> UpdatePlay(std::string_view play_guid, models::Play play);

// The soft delete: UpdatePlay of `play` (the stored play as the caller read
// it) with deleted set, except that an unsynced play gets only its deleted
// flag and revision written here.
apperrors::Result<models::Play> SoftDeletePlay(std::string_view play_guid, models::Play play);

}  // namespace contexts
