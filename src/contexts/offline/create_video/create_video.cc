/*
 * Checks a play's video record and its renditions, refuses it when its first rendition's GUID or
 * its camera is taken or its play is not the team's, and saves it through PlayService. Validate
 * and ToVideo work on the form alone. Go holds the play's PlayMediaLock from the first lookup to
 * the queueing; the image intake locks the same key. Go answers with the video it built.
 */
#include "contexts/offline/create_video/create_video.h"

#include <utility>

#include "apperrors/store_errors.h"
#include "contexts/offline/common/scope.h"
#include "contexts/play_media_lock.h"
#include "contexts/record_key.h"
#include "services/play_service.h"

namespace contexts::offline::create_video {

using apperrors::Status;

std::string VideoGuidTakenText(std::string_view guid) {
  return "A video with the guid " + std::string(guid) + " has already been taken";
}

std::string CameraTakenText(int64_t camera_id, std::string_view guid) {
  return "Offline: A video already exists for this camera id. " + std::to_string(camera_id) +
         ". Video Guid: " + std::string(guid);
}

Status CreateVideoForm::Validate() const {
  auto refuse = [](std::string_view text) { return Status::InvalidArgument(std::string(text)); };
  RETURN_IF_ERROR(CheckGuid(Guid, kGuidRequiredText));
  if (PlayGuid.empty()) return refuse(kPlayGuidRequiredText);
  if (Camera_id < 1) return refuse(kCameraIdText);
  if (Length < 0) return refuse(kLengthText);
  // Renditions are checked in order and each field in turn, so the first bad field of the first
  // bad rendition is the one reported.
  for (const VideoRenditionForm& r : Renditions_Attributes) {
    if (r.Bitrate < 0) return refuse(kBitrateText);
    if (r.Width < 0) return refuse(kWidthText);
    if (r.Height < 0) return refuse(kHeightText);
    if (r.File_path.empty()) return refuse(kFilePathText);
    if (r.Size < 0) return refuse(kSizeText);
    RETURN_IF_ERROR(CheckGuid(r.Guid, kInvalidGuidText));
  }
  // This is checked after the loop, which runs zero times on an empty list. It also guarantees
  // Go's front() has an element.
  if (Renditions_Attributes.empty()) return refuse(kFilePathText);
  return Status::Ok();
}

models::Play_Video CreateVideoForm::ToVideo() const {
  models::Play_Video video;
  video.guid = Guid;
  video.play_guid = PlayGuid;
  video.camera_id = Camera_id;
  video.angle_id = Angle_id;
  video.smil_playback_path = Smil_playback_path;
  video.length = Length;
  video.officials_only = OfficialsOnly;
  // Each entry becomes one rendition in the same order, so Go's first rendition is the form's
  // first; play_guid is left for Go to set.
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
  return video;
}

CreateVideoContext::CreateVideoContext(CreateVideoForm form, int64_t team_id,
                                       common::RecordIntakeDeps deps)
    : form_(std::move(form)), team_id_(team_id), deps_(std::move(deps)) {}

apperrors::Result<models::Play_Video> CreateVideoContext::Go() const {
  RETURN_IF_ERROR(form_.Validate());
  models::Play_Video video = form_.ToVideo();
  // The default angle is applied before the lock and needs no store; a 0 left here is filled from
  // the play later.
  if (video.angle_id == 0) video.angle_id = common::DefaultAngleId();

  const PlayMediaLock hold(form_.PlayGuid);
  const std::string& first_rendition = video.renditions_attributes.front().guid;
  // Only the first rendition's GUID is looked up; the other renditions' GUIDs are not tested for
  // being taken here.
  auto holder = deps_.plays.GetPlayFromVideoRenditionGuid(first_rendition);
  if (holder.ok()) return Status::InvalidArgument(VideoGuidTakenText(first_rendition));
  if (!apperrors::IsRecordNotFound(holder.status())) return holder.status();
  auto same_camera = deps_.plays.GetPlayFromVideoCameraId(video.play_guid, video.camera_id);
  if (same_camera.ok()) {
    return Status::InvalidArgument(CameraTakenText(video.camera_id, video.guid));
  }
  if (!apperrors::IsRecordNotFound(same_camera.status())) return same_camera.status();
  auto play = common::GetTeamPlay(video.play_guid, team_id_, deps_.plays);
  if (!play.ok() || play->guid.empty()) {
    return Status::InvalidArgument(std::string(kPlayNotFoundText));
  }
  // As the store would fill them, so that the answer is the video stored.
  if (video.angle_id == 0) video.angle_id = play->angle_id;
  // ToVideo leaves each rendition's play_guid unset, so every rendition takes the video's play
  // GUID here.
  for (models::VideoRendition& r : video.renditions_attributes) r.play_guid = video.play_guid;

  RETURN_IF_ERROR(services::PlayService().SaveOfflineVideo(video));
  // Queueing comes only after a successful save, so a failed save leaves nothing queued.
  common::QueueInCloudMode(deps_, video.play_guid);
  return video;
}

}  // namespace contexts::offline::create_video
