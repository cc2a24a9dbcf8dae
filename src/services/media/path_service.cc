/*
 * Builds local and remote media paths from the profile's team GUID and camera id and from
 * environment roots. Local image and video paths join an environment root with
 * BuildS3PathForPlay's key and create the containing folder. Remote paths use the configured
 * delivery prefixes. Each segment from a record or the profile passes through EscapeSegment so it
 * cannot add or climb folders. The camera id falls back to the profile's when the record's is not
 * above 0.
 */
#include "services/media/path_service.h"

#include <cstdlib>

#include "config/config.h"
#include "current_user/profile.h"
#include "setup/environment/environment.h"
#include "utils/files.h"

namespace services::media {
namespace {

// An unset variable gives "", so a path then starts at the root, e.g. "/team/play/3/img-1.jpg".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// 0 or a negative id takes the profile's camera id; e.g. 0 with a profile camera of 5 gives "5".
// The record itself keeps its own value.
std::string guaranteeCameraId(int64_t camera_id) {
  if (camera_id > 0) return std::to_string(camera_id);
  return std::to_string(current_user::GetProfile()->camera_id);
}

// A path without "/" gives "", which is what MakePath then receives.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Only a whole segment of dots is encoded: ".." becomes "%2E%2E", while "a..b" stays as it is.
std::string EscapeSegment(std::string_view segment) {
  if (segment == "." || segment == "..") {
    std::string out;
    for (size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  // The view has an explicit length of 3, so NUL is in the set; a plain literal would end before
  // it. e.g. "a/b" becomes "a%2Fb".
  if (segment.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos) {
    return std::string(segment);
  }
  std::string out;
  for (char c : segment) {
    switch (c) {
      case '/':
        out += "%2F";
        break;
      case '\\':
        out += "%5C";
        break;
      case '\0':
        out += "%00";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// e.g. "dir/clip.v2.mp4/" gives "clip.v2", and "dir/.hidden" gives "", since its last dot is its
// first character.
std::string getFileNameWithoutExtension(std::string_view f) {
  while (!f.empty() && f.back() == '/') f.remove_suffix(1);
  const size_t slash = f.rfind('/');
  std::string_view last = slash == std::string_view::npos ? f : f.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) last = last.substr(0, dot);
  return std::string(last);
}

std::string PathService::BuildS3PathForPlay(std::string_view play_guid, int64_t camera_id,
                                            std::string_view file_guid,
                                            std::string_view extension) const {
  // The team GUID is escaped like the other segments; the camera id is digits and needs no
  // escaping.
  const std::string team_guid = current_user::GetProfile()->team_guid;
  return EscapeSegment(team_guid) + "/" + EscapeSegment(play_guid) + "/" +
         guaranteeCameraId(camera_id) + "/" +
         EscapeSegment(std::string(file_guid) + std::string(extension));
}

std::string PathService::GetLocalImagePathForPlay(const models::Play_Image& play_image) const {
  // e.g. the filename "a/b/shot.png" gives "shot", and the key then ends in "shot.jpg".
  std::string name = play_image.filename.empty() ? play_image.guid
                                                 : getFileNameWithoutExtension(play_image.filename);
  std::string path = Env(setup::environment::kImagePath) + "/" +
                     BuildS3PathForPlay(play_image.play_guid, play_image.camera_id, name, ".jpg");
  utils::MakePath(FolderOf(path)).IgnoreError();  // a later write into the path fails instead
  return path;
}

std::string PathService::GetLocalVideoPathForPlay(const models::Play_Video& play_video) const {
  // No renditions: "" is returned and no folder is created.
  if (play_video.renditions_attributes.empty()) return "";
  const models::VideoRendition& first = play_video.renditions_attributes.front();
  std::string name = getFileNameWithoutExtension(first.file_path);
  // An empty or extension-only file path leaves no name, so the rendition's guid is used.
  if (name.empty()) name = first.guid;
  std::string path = Env(setup::environment::kVideoPath) + "/" +
                     BuildS3PathForPlay(play_video.play_guid, play_video.camera_id, name, ".mp4");
  utils::MakePath(FolderOf(path)).IgnoreError();  // a later write into the path fails instead
  return path;
}

std::string PathService::GetRemoteImagePath(const models::Play_Image& play_image) const {
  // A stored rendition url is returned as it is, before any key is built.
  if (!play_image.renditions.empty()) return play_image.renditions.front().url;
  return config::EnvSpecific().ImageCDN + "w_1920,h_1080,c_fit/" +
         BuildS3PathForPlay(play_image.play_guid, play_image.camera_id,
                            getFileNameWithoutExtension(play_image.filename), ".jpg");
}

std::string PathService::GetRemoteVideoPath(const models::Play_Video& play_video) const {
  if (play_video.renditions_attributes.empty()) return "";
  std::string_view file_path = play_video.renditions_attributes.front().file_path;
  if (file_path.empty()) return "";
  // Drops the first character and then everything through the next "/": "/bucket/x/y.mp4" becomes
  // "x/y.mp4". Without a further "/", the rest stays whole.
  file_path.remove_prefix(1);
  const size_t slash = file_path.find('/');
  if (slash != std::string_view::npos) file_path.remove_prefix(slash + 1);
  return config::EnvSpecific().VideoCDN + std::string(file_path);
}

std::string PathService::GetLocalImagePathForPreview(std::string_view camera_id,
                                                     std::string_view event_guid) const {
  // Both segments are escaped, but unlike the media paths no folder is created.
  return Env(setup::environment::kPreviewPath) + "/" + EscapeSegment(camera_id) + "/" +
         EscapeSegment(event_guid) + "/preview.jpg";
}

std::string PathService::GetVynApkPath() const {
  return Env(setup::environment::kVynApkPath) + "/lorvanta_vyn.apk";
}

std::string PathService::GetLogPath() const {
  return Env(setup::environment::kLogPath) + "/service.log";
}

}  // namespace services::media
