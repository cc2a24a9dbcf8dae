// The LAN host's intake of a play's video record, posted by the LAN client
// that recorded it (the file itself comes through the source video
// intake): checked with its renditions, refused when its first rendition's
// GUID is taken or its play already has a video of its camera, completed
// with an angle and stored in its play.
// Safe for concurrent use: the intakes of one play are serialised
// (PlayMediaLock), so two posts for one camera cannot both pass the check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apperrors/status.h"
#include "contexts/offline/common/record_intake.h"
#include "models/fields.h"
#include "models/plays.h"

namespace contexts::offline::create_video {

inline constexpr std::string_view kGuidRequiredText = "A video guid must be provided.";
inline constexpr std::string_view kPlayGuidRequiredText =
    "A video must have a valid football play guid.";
inline constexpr std::string_view kCameraIdText = "A video must have a valid camera id.";
inline constexpr std::string_view kLengthText = "A video must have a valid length.";
inline constexpr std::string_view kBitrateText = "A video rendition must have a valid bitrate.";
inline constexpr std::string_view kWidthText = "A video rendition must have a valid width.";
inline constexpr std::string_view kHeightText = "A video rendition must have a valid height.";
inline constexpr std::string_view kFilePathText = "A video rendition must have a valid file path.";
inline constexpr std::string_view kSizeText = "A video rendition must have a valid size.";
inline constexpr std::string_view kPlayNotFoundText =
    "The play guid you provided does not represent a play.";

// "A video with the guid <guid> has already been taken", naming the GUID
// found taken: the first rendition's.
std::string VideoGuidTakenText(std::string_view guid);
// "Offline: A video already exists for this camera id. <camera>. Video
// Guid: <guid>".
std::string CameraTakenText(int64_t camera_id, std::string_view guid);

struct VideoRenditionForm {
  std::string Guid;
  int64_t Bitrate = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string File_path;
  int64_t Size = 0;

  LV_VISIT_FIELDS(VideoRenditionForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Guid", "guid", "guid", "guid"}, s.Guid);
    v(FieldInfo{"Bitrate", "bitrate", "bitrate", "bitrate"}, s.Bitrate);
    v(FieldInfo{"Width", "width", "width", "width"}, s.Width);
    v(FieldInfo{"Height", "height", "height", "height"}, s.Height);
    v(FieldInfo{"File_path", "file_path", "file_path", "file_path"}, s.File_path);
    v(FieldInfo{"Size", "size", "size", "size"}, s.Size);
  }
};

// The body {"football_play_video": {...}}, read by the dotted paths
// (JSONToStruct with use_jpath). The handler sets PlayGuid to the play of
// the request's path.
struct CreateVideoForm {
  std::string Guid;
  std::string PlayGuid;
  int64_t Camera_id = 0;
  int64_t Angle_id = 0;
  std::string Smil_playback_path;
  int64_t Length = 0;
  std::vector<VideoRenditionForm> Renditions_Attributes;
  bool OfficialsOnly = false;

  LV_VISIT_FIELDS(CreateVideoForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Guid", "guid", "guid", "football_play_video.guid"}, s.Guid);
    v(FieldInfo{"PlayGuid", "play_guid", "play_guid", "football_play_video.play_guid"}, s.PlayGuid);
    v(FieldInfo{"Camera_id", "camera_id", "camera_id", "football_play_video.camera_id"},
      s.Camera_id);
    v(FieldInfo{"Angle_id", "angle_id", "angle_id", "football_play_video.angle_id"}, s.Angle_id);
    v(FieldInfo{"Smil_playback_path", "smil_playback_path", "smil_playback_path",
                "football_play_video.smil_playback_path"},
      s.Smil_playback_path);
    v(FieldInfo{"Length", "length", "length", "football_play_video.length"}, s.Length);
    v(FieldInfo{"Renditions_Attributes", "renditions_attributes", "renditions_attributes",
                "football_play_video.renditions_attributes"},
      s.Renditions_Attributes);
    v(FieldInfo{"OfficialsOnly", "officials_only", "officials_only",
                "football_play_video.officials_only"},
      s.OfficialsOnly);
  }

  // The first rule broken (InvalidArgument): a guid contexts::CheckGuid
  // refuses (kGuidRequiredText when empty), an empty play guid, a camera id
  // below 1, a negative length; then per rendition in order a negative
  // bitrate, width or height, an empty file path, a negative size, a guid
  // contexts::CheckGuid refuses (kInvalidGuidText). A video without renditions has no file to name
  // and is refused with kFilePathText.
  apperrors::Status Validate() const;
  // The new video: the form's fields and one rendition per entry (its guid,
  // bitrate, width, height, file path and size), not synced.
  models::Play_Video ToVideo() const;
};

class CreateVideoContext {
 public:
  // `team_id`: the team the request's TeamId header authenticated.
  CreateVideoContext(CreateVideoForm form, int64_t team_id, common::RecordIntakeDeps deps = {});

  // The stored video, or the first failure, all InvalidArgument but the
  // store's own: a Validate rule; VideoGuidTakenText (a stored rendition
  // has the first rendition's GUID); CameraTakenText (the play has a video
  // of that camera); kPlayNotFoundText (no play of the team has the GUID);
  // a lookup's or the store's failure. Nothing is stored on failure. An
  // angle of 0 becomes DefaultAngleId, and when that is 0 the play's angle;
  // the renditions take the video's play GUID. The play is queued for
  // upload in "cloud" mode only.
  apperrors::Result<models::Play_Video> Go() const;

 private:
  const CreateVideoForm form_;
  const int64_t team_id_;
  const common::RecordIntakeDeps deps_;
};

}  // namespace contexts::offline::create_video
