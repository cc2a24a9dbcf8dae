// PathService: the one place that names the media of a play. The media key
// TeamGuid/playGuid/cameraId/name.ext is the cloud storage object key, the
// tail of a local media path (under ENV_IMAGEPATH or ENV_VIDEOPATH) and,
// for images, the tail of the delivery address. Also the paths of preview
// images, the camera app package and the service log.
// Each segment taken from a record or the profile (a GUID, a camera id
// text, a file name) stays one path segment: one holding "/", "\" or NUL,
// or being "." or "..", is percent-encoded (those characters, and the dots
// of "." and ".."), so every local path stays under its root folder; real
// GUIDs are unchanged.
// Stateless (reads the environment and the profile afresh on every call);
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/plays.h"

namespace services::media {

class PathService {
 public:
  // TeamGuid + "/" + play_guid + "/" + camera id + "/" + file_guid +
  // extension; the camera id is `camera_id` when above 0, else the
  // profile's CameraId.
  std::string BuildS3PathForPlay(std::string_view play_guid, int64_t camera_id,
                                 std::string_view file_guid, std::string_view extension) const;
  // ENV_IMAGEPATH/<media key>.jpg named by the file name without its folder
  // and extension (the image GUID when it has none); creates the folder.
  std::string GetLocalImagePathForPlay(const models::Play_Image& play_image) const;
  // ENV_VIDEOPATH/<media key>.mp4 named by the first rendition's file path
  // (its GUID when that is empty); creates the folder. "" without
  // renditions.
  std::string GetLocalVideoPathForPlay(const models::Play_Video& play_video) const;
  // The first rendition's url when the image has one; else the image
  // delivery address + "w_1920,h_1080,c_fit/" + the media key named by the
  // file name.
  std::string GetRemoteImagePath(const models::Play_Image& play_image) const;
  // The video delivery address + the first rendition's file path without
  // its first character and its first folder; "" without one.
  std::string GetRemoteVideoPath(const models::Play_Video& play_video) const;
  // ENV_PREVIEWPATH/cameraId/eventGuid/preview.jpg (no folder made).
  std::string GetLocalImagePathForPreview(std::string_view camera_id,
                                          std::string_view event_guid) const;
  // ENV_VYNAPKPATH/lorvanta_vyn.apk
  std::string GetVynApkPath() const;
  // ENV_LOGPATH/service.log
  std::string GetLogPath() const;
};

// The last element of `f` ("/"-separated, a trailing "/" ignored) without
// its extension (from the last "." of that element on).
std::string getFileNameWithoutExtension(std::string_view f);

// `segment` as one path segment: unchanged unless it holds "/", "\" or NUL
// or is "." or ".."; then those characters (and the dots) become %2F, %5C,
// %00 and %2E.
std::string EscapeSegment(std::string_view segment);

}  // namespace services::media
