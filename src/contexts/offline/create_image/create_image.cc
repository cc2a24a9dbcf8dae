/*
 * Checks a play's image record, refuses it when its GUID or camera is already taken or its play is
 * not the team's, and saves it through PlayService. Validate touches no store. Go then holds the
 * play's PlayMediaLock across the lookups and the save; the video intake locks the same key. Go
 * answers with the image it built, not one read back.
 */
#include "contexts/offline/create_image/create_image.h"

#include <utility>

#include "apperrors/store_errors.h"
#include "contexts/offline/common/scope.h"
#include "contexts/play_media_lock.h"
#include "contexts/record_key.h"
#include "services/play_service.h"

namespace contexts::offline::create_image {

using apperrors::Status;

std::string ImageGuidTakenText(std::string_view guid) {
  return "An image with the guid " + std::string(guid) + " has already been taken";
}

std::string CameraTakenText(int64_t camera_id, std::string_view guid) {
  return "Offline: An image already exists for this camera id. " + std::to_string(camera_id) +
         ". Image Guid: " + std::string(guid);
}

Status CreateImageForm::Validate() const {
  auto refuse = [](std::string_view text) { return Status::InvalidArgument(std::string(text)); };
  // The GUID rule is checked first, so a form that breaks several rules reports the GUID rule.
  RETURN_IF_ERROR(CheckGuid(Guid, kGuidRequiredText));
  if (PlayGuid.empty()) return refuse(kPlayGuidRequiredText);
  // An absent camera id stays 0 and is refused here, while a width or height of 0 passes.
  if (Camera_id < 1) return refuse(kCameraIdText);
  if (Width < 0) return refuse(kWidthText);
  if (Height < 0) return refuse(kHeightText);
  if (Filename.empty()) return refuse(kFileNameText);
  return Status::Ok();
}

CreateImageContext::CreateImageContext(CreateImageForm form, int64_t team_id,
                                       common::RecordIntakeDeps deps)
    : form_(std::move(form)), team_id_(team_id), deps_(std::move(deps)) {}

apperrors::Result<models::Play_Image> CreateImageContext::Go() const {
  RETURN_IF_ERROR(form_.Validate());
  models::Play_Image image;
  image.guid = form_.Guid;
  image.play_guid = form_.PlayGuid;
  image.camera_id = form_.Camera_id;
  // Angle 3 stays 3; angle 0 takes DefaultAngleId, and if that is also 0 the play's angle is
  // filled in once the play is found.
  image.angle_id = form_.Angle_id != 0 ? form_.Angle_id : common::DefaultAngleId();
  image.filename = form_.Filename;
  image.width = form_.Width;
  image.height = form_.Height;

  const PlayMediaLock hold(form_.PlayGuid);
  auto holder = deps_.plays.GetPlayFromImageGuid(image.guid);
  if (holder.ok()) return Status::InvalidArgument(ImageGuidTakenText(image.guid));
  // Only a not-found answer lets the intake go on; any other lookup failure is returned unchanged.
  if (!apperrors::IsRecordNotFound(holder.status())) return holder.status();
  auto same_camera = deps_.plays.GetPlayFromImageCameraId(image.play_guid, image.camera_id);
  if (same_camera.ok()) {
    return Status::InvalidArgument(CameraTakenText(image.camera_id, image.guid));
  }
  if (!apperrors::IsRecordNotFound(same_camera.status())) return same_camera.status();
  auto play = common::GetTeamPlay(image.play_guid, team_id_, deps_.plays);
  // Any GetTeamPlay failure, or a play read back with an empty GUID, answers kPlayNotFoundText.
  if (!play.ok() || play->guid.empty()) {
    return Status::InvalidArgument(std::string(kPlayNotFoundText));
  }
  // As the store would fill it, so that the answer is the image stored.
  if (image.angle_id == 0) image.angle_id = play->angle_id;

  RETURN_IF_ERROR(services::PlayService().SaveOfflineImage(image));
  common::QueueInCloudMode(deps_, image.play_guid);
  return image;
}

}  // namespace contexts::offline::create_image
