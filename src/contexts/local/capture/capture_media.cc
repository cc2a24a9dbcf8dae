#include "contexts/local/capture/capture_media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "logging/log.h"
#include "models/file_mover.h"
#include "services/media/path_service.h"
#include "utils/files.h"

namespace contexts::local {

std::string MediaTargetPath(const char* media_variable, std::string_view team_guid,
                            std::string_view play_guid, int64_t camera_id,
                            std::string_view file_name, std::string_view extension) {
  using services::media::EscapeSegment;
  const char* root = std::getenv(media_variable);
  return std::string(root == nullptr ? "" : root) + "/" + EscapeSegment(team_guid) + "/" +
         EscapeSegment(play_guid) + "/" + std::to_string(camera_id) + "/" +
         EscapeSegment(std::string(file_name) + std::string(extension));
}

apperrors::Result<PlacedMedia> PlacedMedia::Copy(const std::string& source,
                                                 const std::string& target,
                                                 std::string_view invalid_text) {
  struct stat status;
  if (::lstat(source.c_str(), &status) != 0) {
    apperrors::Status failure =
        apperrors::Status::Internal("lstat " + source + ": " + std::strerror(errno));
    logging::Error("Could not move file ", failure);
    return failure;
  }
  if (!S_ISREG(status.st_mode))
    return apperrors::Status::InvalidArgument(std::string(invalid_text));

  const std::string folder = std::filesystem::path(target).parent_path().string();
  if (apperrors::Status made = utils::MakePath(folder); !made.ok()) {
    logging::Error("Could not make path ", made);
    return made;
  }
  const models::FileMover mover{source, target};
  if (apperrors::Status copied = mover.Copy(); !copied.ok()) {
    logging::Error("Could not move file ", copied);
    return copied;
  }
  return PlacedMedia(source, target);
}

void PlacedMedia::Keep() const {
  if (apperrors::Status removed = models::FileMover{source_, target_}.RemoveSource();
      !removed.ok()) {
    logging::Error("Could not remove file ", removed);
  }
}

void PlacedMedia::Discard() const {
  if (::unlink(target_.c_str()) != 0 && errno != ENOENT) {
    logging::Error("Could not remove file ", target_, ": ", std::strerror(errno));
  }
}

}  // namespace contexts::local
