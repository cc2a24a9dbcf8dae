// The event use cases behind the desktop client's event routes: create an
// event, list the team's events, read one, patch one and delete one (with
// the whole-record update that deleting uses). New and unsynced events are
// written to the local store first and handed to the event upload queue; a
// change to an event that is already synced goes to the remote party of
// the mode first (the cloud service, or the LAN host in "lanclient" mode)
// and its answer is stored. Listing and reading first sync the team's
// events from the remote party, except on a LAN host ("lanserver").
// Every event written here belongs to the signed-in profile's team.
// Safe for concurrent use: keeps no state; the repository outlives it.
#pragma once

#include <cstdint>
#include <string_view>

#include "apperrors/status.h"
#include "models/events.h"
#include "repos/db/events_db.h"

namespace contexts::football_events {

inline constexpr char kEventNotFoundText[] = "The requested event could not be found.";
inline constexpr char kNotOwnerText[] =
    "The event could not be updated because you are not the owner.";

class FootballEvents {
 public:
  // `events` is the local store (tests hand in a failing one); the remote
  // party's answers are stored through the process's store.
  explicit FootballEvents(const repos::db::EventsRepository& events = repos::db::DefaultEventsDb());

  // Stores the event with the signed-in team, `synced` false and `hosted`
  // true whatever the caller gave (a stored GUID has its own fields
  // overwritten; its hosted flag and trades stay), then hands its GUID to
  // the event upload queue without waiting. Only the GUID is checked
  // (CheckGuid, nothing stored or queued for a refused one). The store's
  // failure, with nothing queued.
  apperrors::Status CreateEvent(models::FootballEvent event) const;

  // Forgets the play sync cursors, syncs the team's events from the remote
  // party (outside "lanserver"; a failure is ignored), then lists the
  // team's stored events: all for from_revision <= 0, else those whose
  // revision is at least from_revision, deleted ones included. The last
  // listed event is stamped with the current revision in the store (only
  // the revision: nothing read here is written back), so a listing from
  // the highest revision seen lists it again; the list carries the
  // revisions as read. A failed read or stamp is returned with no list.
  apperrors::Result<models::FootballEvents> GetEvents(int64_t from_revision) const;

  // Syncs the team's event list as GetEvents does, then the stored event;
  // one that is not stored is an empty record and no error.
  apperrors::Result<models::FootballEvent> GetEvent(std::string_view guid) const;

  // `patch.guid` must be set. Its team_id and synced are replaced by the
  // signed-in team and the stored event's synced flag. A synced event is
  // refused in "lanserver" mode (kNotOwnerText), else patched at the
  // remote party first (its failure returned, nothing stored then; offline:
  // "You must be connected to save the event."). An unsynced (or unstored)
  // event is patched locally (a new GUID is stored as a new event, so it
  // must pass CheckGuid first, as a create's does) and hosted again unless it is deleted (a failure
  // of that is ignored); a stored event's synced flag is not written then. A patched event that is
  // now deleted has its plays' media queued for deletion, and that step's error is returned. A
  // failed read is kEventNotFoundText.
  apperrors::Status PatchEvent(models::FootballEventPatch patch) const;

  // The whole-record update of DeleteEvent: team and synced set as in
  // PatchEvent; unsynced: stored locally (a deleted event only gets its
  // deleted flag, team, synced false and revision, so that a cloud id
  // stored since is kept); synced: refused in "lanserver"
  // mode, else put whole to the remote party and its answer stored. Then
  // the event's media are queued for deletion (that step's error). A
  // failed read is kEventNotFoundText.
  apperrors::Status UpdateEvent(models::FootballEvent event) const;

  // Marks the stored event deleted through UpdateEvent, removes its items
  // from the video download queue (after a video download in progress has
  // ended) and clears its hosted flag (that step's error). Stops at the
  // first failure; an event that is not stored is kEventNotFoundText and
  // nothing is changed.
  apperrors::Status DeleteEvent(std::string_view guid) const;

 private:
  const repos::db::EventsRepository& events_;
};

}  // namespace contexts::football_events
