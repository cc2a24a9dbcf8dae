// The desktop capture of a play's video: checks the description and its
// renditions, copies the client's file into the media tree under this
// machine's camera (named by the first rendition), adds the video to the
// stored play with the first rendition's path rewritten to its S3 object,
// removes the client's file, and queues the play for upload. A play holds
// at most one video per camera.
// No state of its own; safe for concurrent use: captures of one play are
// serialised (PlayMediaLock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "contexts/local/create_play/create_play.h"
#include "models/fields.h"
#include "models/plays.h"

namespace contexts::local::create_video {

inline constexpr char kVideoNotSavedText[] = "The video data could not be saved.";
inline constexpr char kInvalidFilePathText[] =
    "A video must have a valid fully qualified file path.";
// A video without renditions has no file name, duplicate check or S3 key.
inline constexpr char kNoRenditionText[] = "A video must have at least one rendition.";

// One rendition, read by the keys inside its element.
struct VideoRenditionForm {
  std::string Guid;
  int64_t Bitrate = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string File_path;
  int64_t Size = 0;  // bytes

  LV_VISIT_FIELDS(VideoRenditionForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Guid", "-", "-", "guid"}, s.Guid);
    v(FieldInfo{"Bitrate", "-", "-", "bitrate"}, s.Bitrate);
    v(FieldInfo{"Width", "-", "-", "width"}, s.Width);
    v(FieldInfo{"Height", "-", "-", "height"}, s.Height);
    v(FieldInfo{"File_path", "-", "-", "file_path"}, s.File_path);
    v(FieldInfo{"Size", "-", "-", "size"}, s.Size);
  }
};

struct CreateVideoForm {
  std::string Guid;
  std::string PlayGuid;
  std::string Smil_playback_path;
  int64_t Length = 0;
  std::vector<VideoRenditionForm> Renditions_Attributes;
  std::string Filepath;  // the client's file on this machine; not stored
  bool OfficialsOnly = false;

  LV_VISIT_FIELDS(CreateVideoForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Guid", "-", "-", "football_play_video.guid"}, s.Guid);
    v(FieldInfo{"PlayGuid", "-", "-", "football_play_video.play_guid"}, s.PlayGuid);
    v(FieldInfo{"Smil_playback_path", "-", "-", "football_play_video.smil_playback_path"},
      s.Smil_playback_path);
    v(FieldInfo{"Length", "-", "-", "football_play_video.length"}, s.Length);
    v(FieldInfo{"Renditions_Attributes", "-", "-", "football_play_video.renditions_attributes"},
      s.Renditions_Attributes);
    v(FieldInfo{"Filepath", "-", "-", "football_play_video.file_path"}, s.Filepath);
    v(FieldInfo{"OfficialsOnly", "-", "-", "football_play_video.officials_only"}, s.OfficialsOnly);
  }

  // The first failing check (InvalidArgument): guid (contexts::CheckGuid),
  // play guid, length not negative, file path; then each rendition whole,
  // in order (bitrate, width, height, file path, size, its guid by
  // contexts::CheckGuid with kInvalidGuidText); then kNoRenditionText.
  apperrors::Status Validate() const;
  // A new video with the form's values and one rendition per form
  // rendition, in order; camera, angle and the first path are the
  // capture's to set.
  models::Play_Video ToVideo() const;
};

class CreateVideoContext {
 public:
  explicit CreateVideoContext(CreateVideoForm form, create_play::CaptureDeps deps = {})
      : form_(std::move(form)), deps_(std::move(deps)) {}

  // As the image capture, with the video's texts: "A video with the guid
  // <first rendition guid> has already been taken", "Local: A video
  // already exists for this camera id. <camera>. Video Guid: <guid>",
  // kInvalidFilePathText, kVideoNotSavedText. The file goes to
  // ENV_VIDEOPATH/team/play/camera/<first rendition guid>.mp4; the first
  // rendition's file_path becomes "/" + the user's video bucket + "/" +
  // its S3 key, the others keep the client's.
  apperrors::Result<models::Play_Video> Run() const;

 private:
  CreateVideoForm form_;
  create_play::CaptureDeps deps_;
};

}  // namespace contexts::local::create_video
