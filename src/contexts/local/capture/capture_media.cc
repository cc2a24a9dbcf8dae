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
#include "setup/environment/environment.h"
#include "utils/files.h"

namespace contexts::local {
namespace {

// `path` with every link followed; "" when it does not resolve.
std::string Resolved(const std::string& path) {
  if (path.empty()) return "";
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Whether resolved `path` lies inside resolved `folder` (not the folder
// itself).
bool Inside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return path.size() > 1;
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Whether the file at resolved `path` is one the service keeps for itself
// (see PlacedMedia::Copy). The staging folders start-up makes for the
// desktop client and everything outside these folders are the client's.
bool IsServiceFile(const std::string& path, const std::string& target) {
  if (path == Resolved(target)) return true;
  namespace env = setup::environment;
  for (const char* media : {env::kImagePath, env::kVideoPath, env::kPreviewPath}) {
    const std::string folder = Resolved(Variable(media));
    if (!Inside(path, folder) || Inside(path, Resolved(Variable(media) + "/temp"))) continue;
    // A file right in the media folder is no team's.
    if (path.find('/', folder.size() + 1) != std::string::npos) return true;
  }
  const std::string root = Variable(env::kRootDir);
  for (const std::string& own :
       {Variable(env::kExportPath), Variable(env::kUpdatePath), Variable(env::kVynApkPath),
        root.empty() ? std::string() : root + "/config",
        root.empty() ? std::string() : root + "/data"}) {
    if (Inside(path, Resolved(own))) return true;
  }
  return false;
}

}  // namespace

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
  // Links followed: a path through a linked folder must not reach the
  // service's own files.
  const std::string resolved = Resolved(source);
  if (resolved.empty()) {
    return apperrors::Status::Internal("realpath " + source + ": " + std::strerror(errno));
  }
  if (IsServiceFile(resolved, target))
    return apperrors::Status::InvalidArgument(std::string(kServiceFileText));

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
