/*
 * Turns a request about an event, a play, or a play's age into that play's image and video folder
 * paths, and hands each path to the delete queue, which removes it on a task of its own. The team
 * GUID comes from the plays or events repository, and the two media folders are read through
 * `folders_` on each call. Only a failed lookup, or a video folder that cannot be examined, comes
 * back as an error; what happens to a removal after it is queued is never reported back.
 */
#include "queues/media/media_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "logging/log.h"
#include "services/media/path_service.h"
#include "setup/environment/environment.h"

namespace queues::media {

namespace {

using apperrors::Result;
using apperrors::Status;

// An unset variable and an empty one both give an empty string.
std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

using services::media::EscapeSegment;

// Each GUID passes through EscapeSegment, so it stays one folder name below its parent: the tests
// expect ".." to become "%2E%2E" and "../other-team" to become "..%2Fother-team".
std::string PlayFolder(const std::string& folder, std::string_view team_guid,
                       std::string_view play_guid) {
  return folder + "/" + EscapeSegment(team_guid) + "/" + EscapeSegment(play_guid);
}

// The folder's last modification time.
Result<std::chrono::system_clock::time_point> ModifiedAt(const std::string& folder) {
  struct stat st {};
  // Any stat failure is reported as NotFound, whatever errno says, and carries the errno text.
  if (::stat(folder.c_str(), &st) != 0) {
    return Status::NotFound("stat " + folder + ": " + std::strerror(errno));
  }
  // The seconds and nanoseconds of st_mtim are added, then converted to the system clock's own
  // tick.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

MediaFolders MediaFoldersFromEnvironment() {
  return MediaFolders{.images = EnvOrEmpty(setup::environment::kImagePath),
                      .videos = EnvOrEmpty(setup::environment::kVideoPath)};
}

// Delegates to the full constructor with the process-wide queue and the environment's folders.
MediaService::MediaService()
    : MediaService(repos::db::EventsDb(), repos::db::PlaysDb(), ProcessMediaDeleteQueue(),
                   MediaFoldersFromEnvironment) {}

MediaService::MediaService(repos::db::EventsDb events, repos::db::PlaysDb plays,
                           MediaDeleteQueue& queue, std::function<MediaFolders()> folders)
    : events_(std::move(events)),
      plays_(std::move(plays)),
      queue_(queue),
      folders_(std::move(folders)) {}

Status MediaService::DeleteMediaForEvent(std::string_view event_guid) const {
  // Both lookups come before the loop, so a failure in either one queues nothing.
  ASSIGN_OR_RETURN(models::Plays plays, plays_.GetPlaysForEvent(event_guid, 0));
  ASSIGN_OR_RETURN(std::string team_guid, events_.GetTeamGuidForEvent(event_guid));
  for (const models::Play& play : plays) DeleteMedia(play.guid, team_guid);
  return Status::Ok();
}

Status MediaService::DeleteMediaForPlay(std::string_view play_guid) const {
  ASSIGN_OR_RETURN(std::string team_guid, plays_.GetTeamGuidForPlay(play_guid));
  DeleteMedia(play_guid, team_guid);
  return Status::Ok();
}

Status MediaService::DeleteMediaForPlay(std::string_view play_guid,
                                        std::string_view team_guid) const {
  // Rejected here, since DeleteMedia would otherwise drop the request silently.
  if (team_guid.empty()) return Status::InvalidArgument("The play's team is not known.");
  DeleteMedia(play_guid, team_guid);
  return Status::Ok();
}

Status MediaService::DeleteOldMediaForPlay(std::string_view play_guid,
                                           int64_t max_age_hours) const {
  ASSIGN_OR_RETURN(std::string team_guid, plays_.GetTeamGuidForPlay(play_guid));
  // Only the video folder's modification time counts toward the age.
  ASSIGN_OR_RETURN(auto modified, ModifiedAt(PlayFolder(folders_().videos, team_guid, play_guid)));
  // The age is kept in fractional hours. For example, 72 hours minus 5 seconds is about 71.9986
  // and is kept, while 72 hours 30 minutes is 72.5 and is removed. The test is strict, so an age
  // of exactly 72.0 is also kept.
  const std::chrono::duration<double, std::ratio<3600>> age =
      std::chrono::system_clock::now() - modified;
  if (age.count() > static_cast<double>(max_age_hours)) {
    logging::Info("Deleting Play Media:", std::string(play_guid));
    DeleteMedia(play_guid, team_guid);
  }
  return Status::Ok();
}

void MediaService::DeleteMedia(std::string_view play_guid, std::string_view team_guid) const {
  // Stops paths such as "images//play" that would lack the team segment.
  if (play_guid.empty() || team_guid.empty()) return;
  const MediaFolders folders = folders_();
  const std::string image_folder = PlayFolder(folders.images, team_guid, play_guid);
  const std::string video_folder = PlayFolder(folders.videos, team_guid, play_guid);
  queue_.AddPathToDelete(image_folder);
  // When images and videos share one folder, both paths are equal, so the path is queued only
  // once.
  if (video_folder != image_folder) queue_.AddPathToDelete(video_folder);
}

}  // namespace queues::media
