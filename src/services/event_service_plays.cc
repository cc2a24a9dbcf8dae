// EventService: serving an event's plays with their downloads and progress
// notices.
#include <sys/stat.h>

#include <utility>

#include "helpers/progress.h"
#include "repos/db/plays_db.h"
#include "repos/socket/socket_service.h"
#include "services/download_service.h"
#include "services/event_service.h"
#include "services/play_service.h"
#include "services/play_tasks.h"

namespace services {

// Reads the event's plays changed after from_revision, asks PlayService to auto-download each one
// and, when any came back, posts a task that reports their videos' download state; the list is
// returned at once, without waiting for that task.
apperrors::Result<models::Plays> EventService::ServePlaysForEvent(std::string_view event_guid,
                                                                  int64_t from_revision) const {
  ASSIGN_OR_RETURN(models::Plays plays,
                   repos::db::DefaultPlaysDb().GetPlaysForEvent(event_guid, from_revision));
  const PlayService play_service;
  for (const models::Play& play : plays) play_service.AutoDownloadPlay(play);
  if (!plays.empty()) {
    // The lambda captures plays by value, so the posted task keeps its own copy after this call
    // returns, and it builds a fresh EventService instead of using this one.
    PlayNoticeTasks().Post([plays] { EventService().notifyEventDownloadStatus(plays); });
  }
  return plays;
}

void EventService::notifyEventDownloadStatus(const models::Plays& plays) const {
  const DownloadService downloads;
  for (const models::Play& play : plays) {
    // A play with no video list produces no notice.
    if (!play.videos.has_value()) continue;
    for (const models::Play_Video& video : *play.videos) {
      notifyPlayVideoDownloadStatus(downloads.createDownloadVideoObject(play, video));
    }
  }
}

void EventService::notifyPlayVideoDownloadStatus(const models::Download& download) const {
  helpers::ProgressObject notice;
  notice.identifier = download.identifier;
  struct stat file;
  // A video whose local file exists is reported complete, with progress 100 and total and length
  // both the file size; an empty path or a failed stat leaves those fields unset, and the notice
  // is still sent.
  if (!download.local.empty() && ::stat(download.local.c_str(), &file) == 0) {
    notice.total = file.st_size;
    notice.length = file.st_size;
    notice.progress = 100;
  }
  repos::socket::SocketService{}.CreateBulkMessageAndSend(
      "progress", repos::socket::Info::Of(notice), "", false, false);
}

}  // namespace services
