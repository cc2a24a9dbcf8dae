// The LAN host's intake of a play's image record, posted by the LAN client
// that recorded it (the file itself comes through the source image intake):
// checked, refused when its GUID is taken or its play already has an image
// of its camera, completed with an angle and stored in its play.
// Safe for concurrent use: the intakes of one play are serialised
// (PlayMediaLock), so two posts for one camera cannot both pass the check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "contexts/offline/common/record_intake.h"
#include "models/fields.h"
#include "models/plays.h"

namespace contexts::offline::create_image {

inline constexpr std::string_view kGuidRequiredText = "An image guid must be provided.";
inline constexpr std::string_view kPlayGuidRequiredText =
    "An image must have a valid football play guid.";
inline constexpr std::string_view kCameraIdText = "An image must have a valid camera id.";
inline constexpr std::string_view kWidthText = "An image must have a valid width.";
inline constexpr std::string_view kHeightText = "An image must have a valid height.";
inline constexpr std::string_view kFileNameText = "An image must have a valid file name.";
inline constexpr std::string_view kPlayNotFoundText = "The requested play could not be found.";

// "An image with the guid <guid> has already been taken".
std::string ImageGuidTakenText(std::string_view guid);
// "Offline: An image already exists for this camera id. <camera>. Image
// Guid: <guid>".
std::string CameraTakenText(int64_t camera_id, std::string_view guid);

// The body {"image": {...}}, read by the dotted paths (JSONToStruct with
// use_jpath). The handler sets PlayGuid to the play of the request's path.
struct CreateImageForm {
  std::string Guid;
  std::string PlayGuid;
  int64_t Camera_id = 0;
  int64_t Angle_id = 0;
  std::string Filename;
  int64_t Width = 0;
  int64_t Height = 0;

  LV_VISIT_FIELDS(CreateImageForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Guid", "guid", "guid", "image.guid"}, s.Guid);
    v(FieldInfo{"PlayGuid", "play_guid", "play_guid", "image.play_guid"}, s.PlayGuid);
    v(FieldInfo{"Camera_id", "camera_id", "camera_id", "image.camera_id"}, s.Camera_id);
    v(FieldInfo{"Angle_id", "angle_id", "angle_id", "image.angle_id"}, s.Angle_id);
    v(FieldInfo{"Filename", "file_name", "file_name", "image.file_name"}, s.Filename);
    v(FieldInfo{"Width", "width", "width", "image.width"}, s.Width);
    v(FieldInfo{"Height", "height", "height", "image.height"}, s.Height);
  }

  // The first rule broken (InvalidArgument): a guid contexts::CheckGuid
  // refuses (kGuidRequiredText when empty), an empty play
  // guid, a camera id below 1, a negative width or height, an empty file
  // name.
  apperrors::Status Validate() const;
};

class CreateImageContext {
 public:
  // `team_id`: the team the request's TeamId header authenticated.
  CreateImageContext(CreateImageForm form, int64_t team_id, common::RecordIntakeDeps deps = {});

  // The stored image, or the first failure, all InvalidArgument but the
  // store's own: a Validate rule; ImageGuidTakenText (an image of that GUID
  // in any play); CameraTakenText (the play has an image of that camera);
  // kPlayNotFoundText (no play of the team has the GUID); a lookup's or the
  // store's failure. Nothing is stored on failure. An angle of 0 becomes
  // DefaultAngleId, and when that is 0 the play's angle. The play is queued
  // for upload in "cloud" mode only.
  apperrors::Result<models::Play_Image> Go() const;

 private:
  const CreateImageForm form_;
  const int64_t team_id_;
  const common::RecordIntakeDeps deps_;
};

}  // namespace contexts::offline::create_image
