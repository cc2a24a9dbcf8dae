/*
 * Captures one video for a stored play on this machine. Run reads the play, checks the form and
 * its renditions, then locks the play. While locked it refuses a first-rendition guid already used
 * in any play, or a second video from this camera. It copies the client's file into the media
 * tree, named by the first rendition's guid. It builds the record with ToVideo, sets camera and
 * angle, and rewrites the first rendition's path to "/" + the user's video bucket + "/" + its S3
 * key. It stamps every rendition with the play guid and stores the video through PlayService. The
 * copy is discarded on a failed store and kept on success, and then the play is queued.
 */
#include "contexts/local/create_video/create_video.h"

#include <string>

#include "apperrors/store_errors.h"
#include "contexts/local/capture/capture_media.h"
#include "contexts/play_media_lock.h"
#include "contexts/record_key.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "logging/log.h"
#include "repos/db/code_types_db.h"
#include "services/media/path_service.h"
#include "services/play_service.h"
#include "setup/environment/environment.h"

namespace contexts::local::create_video {
namespace {

apperrors::Status Refuse(const char* text) { return apperrors::Status::InvalidArgument(text); }

// The same text as the image capture's exported constant, kept private to this file.
constexpr char kPlayNotFoundText[] = "The requested play could not be found.";

int64_t CaptureAngle(int64_t team_id) {
  const int64_t selected = current_user::ClientSettingsService().GetAngleId(team_id);
  // As in the image capture, a default of 0 is replaced later from the play.
  return selected != 0 ? selected : repos::db::CodeTypesDb().GetDefaultAngleId(1);
}

apperrors::Status RefuseFound(const apperrors::Result<models::Play>& found, std::string taken) {
  if (found.ok()) return apperrors::Status::AlreadyExists(std::move(taken));
  if (apperrors::IsRecordNotFound(found.status())) return apperrors::Status::Ok();
  // Not found means free, a found play means taken, and any other lookup error stops the capture.
  return found.status();
}

}  // namespace

apperrors::Status CreateVideoForm::Validate() const {
  RETURN_IF_ERROR(CheckGuid(Guid, "A video guid must be provided."));
  if (PlayGuid.empty()) return Refuse("A video must have a valid football play guid.");
  if (Length < 0) return Refuse("A video must have a valid length.");
  if (Filepath.empty()) return Refuse(kInvalidFilePathText);
  // Each rendition is checked whole before the next. For example, a first rendition with bitrate
  // -1 and an empty path reports the bitrate, and a bad second rendition is reached only if the
  // first passes.
  for (const VideoRenditionForm& r : Renditions_Attributes) {
    if (r.Bitrate < 0) return Refuse("A video rendition must have a valid bitrate.");
    if (r.Width < 0) return Refuse("A video rendition must have a valid width.");
    if (r.Height < 0) return Refuse("A video rendition must have a valid height.");
    if (r.File_path.empty()) return Refuse("A video rendition must have a valid file path.");
    if (r.Size < 0) return Refuse("A video rendition must have a valid size.");
    RETURN_IF_ERROR(CheckGuid(r.Guid, kInvalidGuidText));
  }
  // An empty list passes the loop and is refused only here. Run's front() relies on this check
  // having passed.
  if (Renditions_Attributes.empty()) return Refuse(kNoRenditionText);
  return apperrors::Status::Ok();
}

models::Play_Video CreateVideoForm::ToVideo() const {
  models::Play_Video video;
  video.guid = Guid;
  video.play_guid = PlayGuid;
  video.smil_playback_path = Smil_playback_path;
  video.length = Length;
  video.officials_only = OfficialsOnly;
  // Renditions keep the form's order, so front() in Run is the form's first rendition. Their play
  // guid is set later in Run.
  for (const VideoRenditionForm& r : Renditions_Attributes) {
    models::VideoRendition rendition;
    rendition.guid = r.Guid;
    rendition.bitrate = r.Bitrate;
    rendition.width = r.Width;
    rendition.height = r.Height;
    rendition.file_path = r.File_path;
    rendition.size = r.Size;
    video.renditions_attributes.push_back(std::move(rendition));
  }
  video.synced = false;
  return video;
}

apperrors::Result<models::Play_Video> CreateVideoContext::Run() const {
  auto play = deps_.plays.GetPlay(form_.PlayGuid);
  if (!play.ok() || play->guid.empty()) return Refuse(kPlayNotFoundText);
  RETURN_IF_ERROR(form_.Validate());
  const auto profile = current_user::GetProfile();
  const int64_t camera_id = profile->camera_id;
  // This guid names the target file, keys the duplicate check and ends the S3 key. The camera
  // refusal text, though, cites the video's own guid.
  const std::string& file_guid = form_.Renditions_Attributes.front().Guid;

  const PlayMediaLock lock(form_.PlayGuid);
  // The guid check uses the first rendition's guid, not form_.Guid, so two videos with one video
  // guid but different first renditions both pass.
  RETURN_IF_ERROR(RefuseFound(deps_.plays.GetPlayFromVideoRenditionGuid(file_guid),
                              "A video with the guid " + file_guid + " has already been taken"));
  RETURN_IF_ERROR(RefuseFound(deps_.plays.GetPlayFromVideoCameraId(form_.PlayGuid, camera_id),
                              "Local: A video already exists for this camera id. " +
                                  std::to_string(camera_id) + ". Video Guid: " + form_.Guid));

  const std::string target = MediaTargetPath(setup::environment::kVideoPath, profile->team_guid,
                                             form_.PlayGuid, camera_id, file_guid, ".mp4");
  // The copy comes before the record exists, so a failed copy stores nothing.
  ASSIGN_OR_RETURN(const PlacedMedia placed,
                   PlacedMedia::Copy(form_.Filepath, target, kInvalidFilePathText));

  models::Play_Video video = form_.ToVideo();
  video.camera_id = camera_id;
  video.angle_id = CaptureAngle(profile->team_id);
  // For bucket "b" and key K the path is "/b/K". Later renditions keep the path the client sent.
  video.renditions_attributes.front().file_path =
      "/" + profile->user.s3_video_bucket + "/" +
      services::media::PathService().BuildS3PathForPlay(video.play_guid, video.camera_id, file_guid,
                                                        ".mp4");
  const services::PlayService play_service;
  if (video.angle_id == 0)
    video.angle_id = play_service.getAngleIdFromPlay(video.play_guid, deps_.plays);
  // Each rendition is stored under the play's guid, whatever the form held.
  for (auto& rendition : video.renditions_attributes) rendition.play_guid = video.play_guid;
  if (apperrors::Status saved = play_service.SaveOfflineVideo(video, deps_.plays); !saved.ok()) {
    // The store's error goes only to the log; the caller gets the fixed text.
    logging::Error("Could not save offline video ", saved);
    placed.Discard();
    return Refuse(kVideoNotSavedText);
  }
  // The copy is kept, and the play queued, only after the video is stored.
  placed.Keep();
  deps_.upload.add(form_.PlayGuid);
  return video;
}

}  // namespace contexts::local::create_video
