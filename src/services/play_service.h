// PlayService: the play actions that involve the background services,
// for the play lists, the latest play and the count of an event (desktop
// and LAN APIs), the automatic download of a play's videos, and the storing
// of images and videos recorded here or received from LAN clients, with
// their camera angle filled in from their play.
// Carries no state; safe for concurrent use. The downloads it starts run on
// the play download worker (play_tasks.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "apperrors/status.h"
#include "models/plays.h"
#include "repos/db/plays_db.h"

namespace services {

class PlayService {
 public:
  // The event's plays from `from_revision` on (0: all), deleted ones
  // included, ordered by play number then creation time. Outside
  // "lanserver" mode the event's plays are first refreshed from the remote
  // party (its outcome is not looked at); then EventService's
  // ServePlaysForEvent serves them (downloads and notices started). When
  // there is at least one play, the last one's stored revision is stamped
  // anew (the stored record is not rewritten), so that a later request from
  // any revision up to now returns it again; a failed stamp fails the call.
  // The plays are returned as read, before the stamp.
  apperrors::Result<models::Plays> GetPlaysForEventAfter(std::string_view event_guid,
                                                         int64_t from_revision) const;
  // Outside "lanserver" mode, for a play with at least one video: queues
  // the play's videos for download (a copy of the play) on the download
  // worker, and returns without waiting.
  void AutoDownloadPlay(const models::Play& play) const;
  // The event's non-deleted play with the highest play number; none: an
  // empty play (empty guid) and no error.
  apperrors::Result<models::Play> GetLatestPlayForEvent(std::string_view event_guid) const;
  // The number of the event's non-deleted plays.
  apperrors::Result<int64_t> GetNumActivePlaysForEvent(std::string_view event_guid) const;
  // Stores the video into its play (video.play_guid) through `plays`: each
  // rendition takes the video's play GUID, an angle of 0 becomes the
  // play's, the play's video of the same GUID is replaced or the video
  // added, and the play's revision stamped. A play that is not stored:
  // RecordNotFound, nothing written.
  apperrors::Status SaveOfflineVideo(
      models::Play_Video video,
      const repos::db::PlaysRepository& plays = repos::db::DefaultPlaysDb()) const;
  // The same for an image (angle from the play when 0).
  apperrors::Status SaveOfflineImage(
      models::Play_Image image,
      const repos::db::PlaysRepository& plays = repos::db::DefaultPlaysDb()) const;
  // The stored play's angle_id; 0 for a play that is not stored, and 0
  // after a failed read (logged "Error getting play " and the error).
  int64_t getAngleIdFromPlay(std::string_view play_guid, const repos::db::PlaysRepository& plays =
                                                             repos::db::DefaultPlaysDb()) const;
};

}  // namespace services
