// The media steps shared by the image and video captures: the client's
// file checked, copied into the media tree, and its source removed once the
// record is stored (or the copy removed when it is not), so that a refused
// or failed capture never loses the client's file.
// Plain functions; safe for concurrent use on different files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace contexts::local {

// getenv(media_variable) + "/" + team + "/" + play + "/" + camera + "/" +
// file_name + extension, each taken segment kept one path segment (escaped
// as the media paths are), so a client's GUID never leaves the tree.
std::string MediaTargetPath(const char* media_variable, std::string_view team_guid,
                            std::string_view play_guid, int64_t camera_id,
                            std::string_view file_name, std::string_view extension);

// The refusal of a client file that is the service's own: the capture's
// target, a file of a team's media folders, or of the config, update,
// camera app package, export or database folders.
inline constexpr std::string_view kServiceFileText =
    "The file belongs to the service's own folders and cannot be captured.";

// A copied client file, and what becomes of it.
class PlacedMedia {
 public:
  // Checks that `source` is a regular file (not a folder, link or device:
  // InvalidArgument `invalid_text`; a path whose status cannot be read: the
  // file system's text) and, with every link of its path followed, not the
  // service's own (InvalidArgument kServiceFileText): not `target`, not in
  // a subfolder of ENV_IMAGEPATH, ENV_VIDEOPATH or ENV_PREVIEWPATH other
  // than their "temp" staging folders, not under ENV_EXPORTPATH,
  // ENV_UPDATEPATH, ENV_VYNAPKPATH, ENV_ROOTDIR/config or ENV_ROOTDIR/data
  // (where the run script keeps the embedded database). Then creates the
  // target's folder ("Could not make path " logged) and copies the file
  // there with the source's permission bits ("Could not move file "
  // logged). The source stays where it is.
  static apperrors::Result<PlacedMedia> Copy(const std::string& source, const std::string& target,
                                             std::string_view invalid_text);

  // The record is stored: removes the source. A failed removal is logged
  // and leaves both files; the capture still succeeded.
  void Keep() const;
  // The record could not be stored: removes the copy, the source stays.
  void Discard() const;

 private:
  PlacedMedia(std::string source, std::string target)
      : source_(std::move(source)), target_(std::move(target)) {}
  std::string source_;
  std::string target_;
};

}  // namespace contexts::local
