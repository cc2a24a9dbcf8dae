#include "contexts/local/capture/capture_media.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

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

// The folders under the root that only the service writes, and those of
// its pages and status scripts.
std::vector<std::string> RootFolders() {
  const std::string root = Variable(setup::environment::kRootDir);
  if (root.empty()) return {};
  return {root + "/config", root + "/data", setup::environment::SpoolFolder(),
          root + "/logs",   root + "/web",  root + "/system_status"};
}

// Whether `status` describes the file this process runs: moved away, the
// service could not start again.
bool IsTheRunningProgram(const struct stat& status) {
  struct stat program;
  return ::stat("/proc/self/exe", &program) == 0 && program.st_dev == status.st_dev &&
         program.st_ino == status.st_ino;
}

// Whether resolved `path` lies right in the root folder, beside the
// program (the root's folders are judged on their own).
bool IsRightInTheRoot(const std::string& path) {
  const std::string root = Resolved(Variable(setup::environment::kRootDir));
  return Inside(path, root) &&
         path.find('/', root == "/" ? 1 : root.size() + 1) == std::string::npos;
}

// Whether another name of the file `status` describes lies in a folder of
// the service's own state or programs. Only a file of several names can
// have one. The media and export trees are left out: a name there holds
// media the service serves anyway, and the capture removes only the
// client's name of it.
bool IsAnotherNameOfAServiceFile(const struct stat& status) {
  if (status.st_nlink <= 1) return false;
  namespace env = setup::environment;
  std::vector<std::string> folders = RootFolders();
  for (const char* own : {env::kUpdatePath, env::kVynApkPath, env::kLogPath}) {
    folders.push_back(Variable(own));
  }
  namespace fs = std::filesystem;
  for (const std::string& folder : folders) {
    struct stat folder_status;
    // A hard link never crosses file systems.
    if (folder.empty() || ::stat(folder.c_str(), &folder_status) != 0 ||
        folder_status.st_dev != status.st_dev) {
      continue;
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      struct stat entry;
      if (::lstat(it->path().c_str(), &entry) == 0 && entry.st_dev == status.st_dev &&
          entry.st_ino == status.st_ino) {
        return true;
      }
    }
  }
  return false;
}

// Whether the file at resolved `path`, of `status`, is one the service
// keeps for itself or the kernel's (see PlacedMedia::Copy). The staging
// folders start-up makes for the desktop client and everything outside
// these folders are the client's.
bool IsServiceFile(const std::string& path, const struct stat& status, const std::string& target) {
  struct stat target_status;
  if (path == Resolved(target) ||
      (::stat(target.c_str(), &target_status) == 0 && target_status.st_dev == status.st_dev &&
       target_status.st_ino == status.st_ino)) {
    return true;
  }
  if (Inside(path, "/proc") || Inside(path, "/sys") ||
      (Inside(path, "/dev") && !Inside(path, "/dev/shm"))) {
    return true;
  }
  if (IsTheRunningProgram(status) || IsRightInTheRoot(path)) return true;
  namespace env = setup::environment;
  for (const char* media : {env::kImagePath, env::kVideoPath, env::kPreviewPath}) {
    const std::string folder = Resolved(Variable(media));
    if (!Inside(path, folder) || Inside(path, Resolved(Variable(media) + "/temp"))) continue;
    // A file right in the media folder is no team's.
    if (path.find('/', folder.size() + 1) != std::string::npos) return true;
  }
  std::vector<std::string> own = RootFolders();
  for (const char* folder : {env::kExportPath, env::kUpdatePath, env::kVynApkPath, env::kLogPath}) {
    own.push_back(Variable(folder));
  }
  for (const std::string& folder : own) {
    if (Inside(path, Resolved(folder))) return true;
  }
  return IsAnotherNameOfAServiceFile(status);
}

apperrors::Status Failure(std::string_view op, const std::string& path, int err) {
  apperrors::Status failure =
      apperrors::Status::Internal(std::string(op) + " " + path + ": " + std::strerror(err));
  logging::Error("Could not move file ", failure);
  return failure;
}

// The path the opened file `fd` has now; `source` resolved where the
// system does not say.
std::string OpenedPath(int fd, const std::string& source) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return Resolved(source);
  path.resize(static_cast<size_t>(n));
  return path;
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
  if (::lstat(source.c_str(), &status) != 0) return Failure("lstat", source, errno);
  if (S_ISLNK(status.st_mode)) {
    // No link is taken; one that leads to the service's own says so.
    const std::string resolved = Resolved(source);
    struct stat linked;
    if (!resolved.empty() && ::stat(resolved.c_str(), &linked) == 0 &&
        IsServiceFile(resolved, linked, target)) {
      return apperrors::Status::InvalidArgument(std::string(kServiceFileText));
    }
    return apperrors::Status::InvalidArgument(std::string(invalid_text));
  }
  if (!S_ISREG(status.st_mode))
    return apperrors::Status::InvalidArgument(std::string(invalid_text));

  // The checks, the copy and the removal work on the file opened here and
  // on the folder it was opened in, whatever the path names by then. The
  // folder's path may go through links; the file's own name may not, and
  // a FIFO put there meanwhile must not block the open.
  const std::filesystem::path path(source);
  const std::string folder_path =
      path.has_parent_path() ? path.parent_path().string() : std::string(".");
  const std::string name = path.filename().string();
  const int folder_fd = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return Failure("open", folder_path, errno);
  // Owned by the result from here; closed on every other way out.
  PlacedMedia placed(source, target, folder_fd, name, 0, 0);
  const int fd =
      ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return apperrors::Status::InvalidArgument(std::string(invalid_text));
    return Failure("open", source, errno);
  }
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &status) != 0) return Failure("stat", source, errno);
  if (!S_ISREG(status.st_mode))
    return apperrors::Status::InvalidArgument(std::string(invalid_text));
  const std::string opened = OpenedPath(fd, source);
  if (opened.empty()) return Failure("realpath", source, errno);
  if (IsServiceFile(opened, status, target))
    return apperrors::Status::InvalidArgument(std::string(kServiceFileText));
  placed.device_ = static_cast<uint64_t>(status.st_dev);
  placed.inode_ = static_cast<uint64_t>(status.st_ino);

  const std::string target_folder = std::filesystem::path(target).parent_path().string();
  if (apperrors::Status made = utils::MakePath(target_folder); !made.ok()) {
    logging::Error("Could not make path ", made);
    return made;
  }
  const models::FileMover mover{source, target};
  if (apperrors::Status copied = mover.CopyFrom(fd); !copied.ok()) {
    logging::Error("Could not move file ", copied);
    return copied;
  }
  return placed;
}

PlacedMedia::PlacedMedia(PlacedMedia&& other) noexcept
    : source_(std::move(other.source_)),
      target_(std::move(other.target_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      name_(std::move(other.name_)),
      device_(other.device_),
      inode_(other.inode_) {}

PlacedMedia::~PlacedMedia() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

void PlacedMedia::Keep() const {
  struct stat now;
  if (::fstatat(folder_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    logging::Error("Could not remove file ", source_, ": ", std::strerror(errno));
    return;
  }
  if (static_cast<uint64_t>(now.st_dev) != device_ || static_cast<uint64_t>(now.st_ino) != inode_) {
    logging::Error("Could not remove file ", source_, ": it names another file now");
    return;
  }
  if (::unlinkat(folder_fd_, name_.c_str(), 0) != 0) {
    logging::Error("Could not remove file ", source_, ": ", std::strerror(errno));
  }
}

void PlacedMedia::Discard() const {
  if (::unlink(target_.c_str()) != 0 && errno != ENOENT) {
    logging::Error("Could not remove file ", target_, ": ", std::strerror(errno));
  }
}

}  // namespace contexts::local
