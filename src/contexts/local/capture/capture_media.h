// The media steps shared by the image and video captures: the client's
// file checked, copied into the media tree, and its source removed once the
// record is stored (or the copy removed when it is not), so that a refused
// or failed capture never loses the client's file.
// Plain functions; safe for concurrent use on different files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "apperrors/status.h"

namespace contexts::local {

// getenv(media_variable) + "/" + team + "/" + play + "/" + camera + "/" +
// file_name + extension, each taken segment kept one path segment (escaped
// as the media paths are), so a client's GUID never leaves the tree.
std::string MediaTargetPath(const char* media_variable, std::string_view team_guid,
                            std::string_view play_guid, int64_t camera_id,
                            std::string_view file_name, std::string_view extension);

// The refusal of a client file that is the service's own: the capture's
// target, the running program, a file right in the root folder, a file of
// a team's media folders, or of the config, update, camera app package,
// export, database, spool, log, web page or status script folders,
// whatever name reaches it, and the kernel's files.
inline constexpr std::string_view kServiceFileText =
    "The file belongs to the service's own folders and cannot be captured.";

// A copied client file, and what becomes of it.
class PlacedMedia {
 public:
  // Checks that `source` is a regular file (not a folder, link or device:
  // InvalidArgument `invalid_text`; a path whose status cannot be read: the
  // file system's text) and not the service's own (InvalidArgument
  // kServiceFileText, also for a link that leads to such a file). Its own
  // is: the target; the file the process runs (by device and inode); a file
  // right in the root folder; a file in a subfolder of ENV_IMAGEPATH,
  // ENV_VIDEOPATH or ENV_PREVIEWPATH other than their "temp" staging
  // folders; one under ENV_EXPORTPATH, ENV_UPDATEPATH, ENV_VYNAPKPATH,
  // ENV_LOGPATH or the root's config, data (where the run script keeps the
  // embedded database), spool, logs, web and system_status folders, by the
  // path the opened file has; another name (hard link) of a file under those
  // folders other than the media and export trees; and anything under /proc,
  // /sys and /dev (not /dev/shm, a shared scratch folder like /tmp). The
  // checks are made on the file opened for the copy, so a path changed after
  // them cannot lead the copy elsewhere. Then creates the target's folder
  // ("Could not make path " logged) and copies the file there with the
  // source's permission bits ("Could not move file " logged). The source
  // stays where it is.
  static apperrors::Result<PlacedMedia> Copy(const std::string& source, const std::string& target,
                                             std::string_view invalid_text);

  PlacedMedia(PlacedMedia&& other) noexcept;
  PlacedMedia& operator=(PlacedMedia&&) = delete;
  ~PlacedMedia();

  // The record is stored: removes the source, the file that was copied,
  // from the folder it was opened in; a name there that now holds another
  // file is left. A failed removal is logged and leaves both files; the
  // capture still succeeded.
  void Keep() const;
  // The record could not be stored: removes the copy, the source stays.
  void Discard() const;

 private:
  PlacedMedia(std::string source, std::string target, int folder_fd, std::string name,
              uint64_t device, uint64_t inode)
      : source_(std::move(source)),
        target_(std::move(target)),
        folder_fd_(folder_fd),
        name_(std::move(name)),
        device_(device),
        inode_(inode) {}
  std::string source_;
  std::string target_;
  int folder_fd_;  // the source's folder, owned
  std::string name_;
  uint64_t device_;
  uint64_t inode_;
};

}  // namespace contexts::local
