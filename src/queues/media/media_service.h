// MediaService: removes the media folders of plays (all plays of an event,
// one play, or one play whose videos have grown old) by handing each play
// folder to the media delete queue. It removes no file itself, and a
// removal failure never reaches its callers.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "queues/media/media_delete_queue.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"

namespace queues::media {

// The folders that hold the images and the videos of every team (both the
// media folder as the service sets them up).
struct MediaFolders {
  std::string images;
  std::string videos;
};

// ENV_IMAGEPATH and ENV_VIDEOPATH as they are now.
MediaFolders MediaFoldersFromEnvironment();

class MediaService {
 public:
  // The process-wide queue, the environment's folders, the process's
  // repositories.
  MediaService();
  MediaService(repos::db::EventsDb events, repos::db::PlaysDb plays, MediaDeleteQueue& queue,
               std::function<MediaFolders()> folders);

  // Queues the play folders of every play of the event, deleted ones
  // included. A read failure is returned and nothing is queued.
  apperrors::Status DeleteMediaForEvent(std::string_view event_guid) const;
  // Queues the play folders of one play; a failed team lookup is returned.
  apperrors::Status DeleteMediaForPlay(std::string_view play_guid) const;
  // The same for a play of the team of that GUID, looked up by the caller
  // (a play whose record is gone has none to look up). An empty team GUID
  // is InvalidArgument and queues nothing.
  apperrors::Status DeleteMediaForPlay(std::string_view play_guid,
                                       std::string_view team_guid) const;
  // Queues the play folders of one play when its video folder was last
  // changed more than `max_age_hours` ago. A video folder that cannot be
  // examined (one that does not exist included) is returned as the failure
  // and nothing is queued.
  apperrors::Status DeleteOldMediaForPlay(std::string_view play_guid, int64_t max_age_hours) const;

 private:
  // Queues the image and, when it differs, the video folder of the play.
  // Queues nothing for an empty GUID. Each GUID is one folder name (escaped
  // as the media paths are), so it never names another folder of the tree.
  void DeleteMedia(std::string_view play_guid, std::string_view team_guid) const;

  repos::db::EventsDb events_;
  repos::db::PlaysDb plays_;
  MediaDeleteQueue& queue_;
  std::function<MediaFolders()> folders_;
};

}  // namespace queues::media
