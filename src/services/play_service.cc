/*
 * Implements PlayService over the default plays database, the plays API and the play download
 * worker. The lanserver mode is read anew on every call. The save methods fill an angle of 0 from
 * the stored play and then write through the repository they are given.
 */
#include "services/play_service.h"

#include <string>
#include <utility>

#include "current_user/client_settings.h"
#include "logging/log.h"
#include "repos/api/plays/plays_api.h"
#include "repos/db/plays_db.h"
#include "services/download_service.h"
#include "services/event_service.h"
#include "services/play_tasks.h"

namespace services {
namespace {

// Settings are read at each call, so a mode change applies from the next request on.
bool InLanServerMode() { return current_user::ClientSettingsService().IsLanServerMode(); }

}  // namespace

apperrors::Result<models::Plays> PlayService::GetPlaysForEventAfter(std::string_view event_guid,
                                                                    int64_t from_revision) const {
  if (!InLanServerMode()) {
    // The local plays are served whatever the remote party answered.
    repos::api::plays::PlaysApi().GetPlaysForEvent(event_guid).IgnoreError();
  }
  ASSIGN_OR_RETURN(models::Plays plays,
                   EventService().ServePlaysForEvent(event_guid, from_revision));
  // An empty list stamps nothing and is returned as it is.
  if (!plays.empty()) {
    // Only the revision: a copy read above must not undo what a concurrent
    // upload or patch wrote since.
    RETURN_IF_ERROR(repos::db::DefaultPlaysDb().StampPlay(plays.back().guid));
  }
  return plays;
}

void PlayService::AutoDownloadPlay(const models::Play& play) const {
  if (InLanServerMode() || !play.videos.has_value() || play.videos->empty()) return;
  // The lambda holds its own copy of the play, so the job does not depend on the caller's object.
  // Post waits while the queue is full, and its false result after a stop is dropped.
  PlayDownloadTasks().Post([play] { DownloadService().downloadVideoForPlay(play); });
}

apperrors::Result<models::Play> PlayService::GetLatestPlayForEvent(
    std::string_view event_guid) const {
  return repos::db::DefaultPlaysDb().GetLatestPlay(event_guid);
}

apperrors::Result<int64_t> PlayService::GetNumActivePlaysForEvent(
    std::string_view event_guid) const {
  return repos::db::DefaultPlaysDb().GetNumActivePlaysForEvent(event_guid);
}

apperrors::Status PlayService::SaveOfflineVideo(models::Play_Video video,
                                                const repos::db::PlaysRepository& plays) const {
  // The renditions are given the video's play GUID before the save.
  for (auto& rendition : video.renditions_attributes) rendition.play_guid = video.play_guid;
  // An angle of 0 counts as unset. When the play cannot be read, the lookup gives 0 again and the
  // video is saved with 0.
  if (video.angle_id == 0) video.angle_id = getAngleIdFromPlay(video.play_guid, plays);
  return plays.SavePlayVideo(video);
}

apperrors::Status PlayService::SaveOfflineImage(models::Play_Image image,
                                                const repos::db::PlaysRepository& plays) const {
  if (image.angle_id == 0) image.angle_id = getAngleIdFromPlay(image.play_guid, plays);
  return plays.SavePlayImage(image);
}

int64_t PlayService::getAngleIdFromPlay(std::string_view play_guid,
                                        const repos::db::PlaysRepository& plays) const {
  auto play = plays.GetPlay(play_guid);
  if (!play.ok()) {
    logging::Error("Error getting play ", play.status());
    return 0;
  }
  return play->angle_id;
}

}  // namespace services
