/*
 * Captures one image for a stored play on this machine. Run reads the play, checks the form, then
 * holds a lock on the play while it refuses an image guid already used in any play or a second
 * image from this camera. It copies the client's file into the media path, builds the record with
 * the capture angle and stores it through PlayService. The copy is discarded if storing fails and
 * kept once it succeeds, and only then is the play queued for upload.
 */
#include "contexts/local/create_image/create_image.h"

#include <string>

#include "apperrors/store_errors.h"
#include "contexts/local/capture/capture_media.h"
#include "contexts/play_media_lock.h"
#include "contexts/record_key.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "logging/log.h"
#include "repos/db/code_types_db.h"
#include "services/play_service.h"
#include "setup/environment/environment.h"

namespace contexts::local::create_image {
namespace {

// Form refusals and the not-found and not-saved answers are InvalidArgument with the given text;
// duplicates come from RefuseFound as AlreadyExists instead.
apperrors::Status Refuse(const char* text) { return apperrors::Status::InvalidArgument(text); }

// The capture angle: the team's selected one, else the first "Angle" code
// of sport 1.
int64_t CaptureAngle(int64_t team_id) {
  const int64_t selected = current_user::ClientSettingsService().GetAngleId(team_id);
  // A stored default of 0 is still possible here; Run then takes the angle from the play instead.
  return selected != 0 ? selected : repos::db::CodeTypesDb().GetDefaultAngleId(1);
}

// A lookup's found play as the refusal `taken`, its failure as itself;
// not found is no failure.
apperrors::Status RefuseFound(const apperrors::Result<models::Play>& found, std::string taken) {
  if (found.ok()) return apperrors::Status::AlreadyExists(std::move(taken));
  if (apperrors::IsRecordNotFound(found.status())) return apperrors::Status::Ok();
  // Any other lookup error stops the capture, so a lookup that fails is never read as a free guid
  // or camera.
  return found.status();
}

}  // namespace

apperrors::Status CreateImageForm::Validate() const {
  RETURN_IF_ERROR(CheckGuid(Guid, "An image guid must be provided."));
  if (PlayGuid.empty()) return Refuse("An image must have a valid football play guid.");
  if (Width < 0) return Refuse("An image must have a valid width.");
  if (Height < 0) return Refuse("An image must have a valid height.");
  if (Filename.empty()) return Refuse("An image must have a valid file name.");
  if (Filepath.empty()) return Refuse(kInvalidFilePathText);
  return apperrors::Status::Ok();
}

apperrors::Result<models::Play_Image> CreateImageContext::Run() const {
  auto play = deps_.plays.GetPlay(form_.PlayGuid);
  // A failed read and an unstored play give the same refusal. Because this comes before Validate,
  // a bad form for a missing play is reported as not found.
  if (!play.ok() || play->guid.empty()) return Refuse(kPlayNotFoundText);
  RETURN_IF_ERROR(form_.Validate());
  // The profile is read once, so the duplicate check, the target path and the record all use the
  // same camera and team.
  const auto profile = current_user::GetProfile();
  const int64_t camera_id = profile->camera_id;

  // The lock lives until Run returns. It covers both duplicate checks, the copy and the save, so
  // two captures from one camera cannot both pass the camera check.
  const PlayMediaLock lock(form_.PlayGuid);
  RETURN_IF_ERROR(RefuseFound(deps_.plays.GetPlayFromImageGuid(form_.Guid),
                              "An image with the guid " + form_.Guid + " has already been taken"));
  RETURN_IF_ERROR(RefuseFound(deps_.plays.GetPlayFromImageCameraId(form_.PlayGuid, camera_id),
                              "Local: An image already exists for this camera id. " +
                                  std::to_string(camera_id) + ". Image Guid: " + form_.Guid));

  const std::string target = MediaTargetPath(setup::environment::kImagePath, profile->team_guid,
                                             form_.PlayGuid, camera_id, form_.Guid, ".jpg");
  // Copying comes before storing, so a failed copy leaves no record behind.
  ASSIGN_OR_RETURN(const PlacedMedia placed,
                   PlacedMedia::Copy(form_.Filepath, target, kInvalidFilePathText));

  models::Play_Image image;
  image.guid = form_.Guid;
  image.play_guid = form_.PlayGuid;
  image.filename = form_.Filename;
  image.width = form_.Width;
  image.height = form_.Height;
  image.camera_id = camera_id;
  image.angle_id = CaptureAngle(profile->team_id);
  image.synced = false;
  const services::PlayService play_service;
  // As storing would; the answer then shows the angle stored.
  if (image.angle_id == 0)
    image.angle_id = play_service.getAngleIdFromPlay(image.play_guid, deps_.plays);
  // The store's error is only logged; the caller gets the fixed text.
  if (apperrors::Status saved = play_service.SaveOfflineImage(image, deps_.plays); !saved.ok()) {
    logging::Error("Could not save offline image ", saved);
    placed.Discard();
    return Refuse(kImageNotSavedText);
  }
  // The copy is kept only after the record is stored, and the queue sees the play only after that.
  placed.Keep();
  deps_.upload.add(form_.PlayGuid);
  return image;
}

}  // namespace contexts::local::create_image
