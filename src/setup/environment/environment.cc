#include "setup/environment/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "models/file_mover.h"
#include "utils/files.h"

namespace setup::environment {
namespace {

void SetVar(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// The working directory, preferring $PWD when it names the same folder (it
// keeps the symbolic links the operator used).
apperrors::Result<std::string> WorkingDirectory() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) {
    return apperrors::Status::Internal(std::string("getwd: ") + std::strerror(errno));
  }
  const char* pwd = std::getenv("PWD");
  struct stat st {};
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev &&
      st.st_ino == dot.st_ino) {
    return std::string(pwd);
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return apperrors::Status::Internal(std::string("getwd: ") + std::strerror(errno));
    }
    buf.resize(buf.size() * 2);
  }
}

// mkdir -p with `mode` for every folder it creates.
void MakeAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeAll(path.substr(0, slash), mode);
  ::mkdir(path.c_str(), mode);  // failures are ignored
}

constexpr char kSpoolFolder[] = "spool";

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsNumber(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return AllDigits(text);
}

// `count` characters, each of which `take` takes: a temporary name's
// random part.
template <size_t count, bool (*take)(char)>
bool RandomOf(std::string_view tail) {
  if (tail.size() != count) return false;
  for (char c : tail) {
    if (!take(c)) return false;
  }
  return true;
}

bool IsLowerCaseLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool IsLetterOrDigit(char c) { return IsLowerCaseLetterOrDigit(c) || (c >= 'A' && c <= 'Z'); }
bool IsLowerCaseHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "<process id>-<count>", the tail of a name no other writer in this
// process or another uses.
bool IsProcessAndCount(std::string_view tail) {
  const size_t dash = tail.find('-');
  return dash != std::string_view::npos && AllDigits(tail.substr(0, dash)) &&
         AllDigits(tail.substr(dash + 1));
}

bool IsNothing(std::string_view tail) { return tail.empty(); }

// The target's name when `name` is a temporary name: a target (not
// empty), then `mark`, then a tail that `tail_shape` takes; nullopt
// otherwise. No tail holds a ".", so the mark is the last one.
std::optional<std::string_view> TargetOf(std::string_view name, std::string_view mark,
                                         bool (*tail_shape)(std::string_view)) {
  const size_t at = name.rfind(mark);
  if (at == std::string_view::npos || at == 0 || !tail_shape(name.substr(at + mark.size()))) {
    return std::nullopt;
  }
  return name.substr(0, at);
}

// Whether `name` is a temporary name (see TargetOf) of a target whose name
// ends with `extension`.
bool IsTemporaryOf(std::string_view name, std::string_view extension, std::string_view mark,
                   bool (*tail_shape)(std::string_view)) {
  const std::optional<std::string_view> target = TargetOf(name, mark, tail_shape);
  return target.has_value() && target->ends_with(extension);
}

// Whether `name` is "<target>.upload-" and 12 letters or digits, the name
// of a temporary file written beside its target until it is renamed.
bool IsUploadTemporary(std::string_view name) {
  return IsTemporaryOf(name, "", ".upload-", RandomOf<12, IsLowerCaseLetterOrDigit>);
}

// The fetched and captured media a folder of the media tree holds: the
// extension of its targets, and whether downloads write partial files
// there (videos only).
struct MediaRole {
  std::string_view extension;
  bool partials = false;
};

// Whether `parts`, a file's path below a media folder of `role`, is a
// temporary name of a fetch or a capture into it: <team>/<play>/<camera>/
// <name> + the role's extension, followed by kDownloadPartialSuffix, by
// kFetchTemporaryMark and six letters or digits, or by
// models::kMoveTemporaryMark and a process id and count.
bool IsMediaTemporary(const std::vector<std::string>& parts, const MediaRole& role) {
  if (parts.size() != 4 || !IsNumber(parts[2])) return false;
  const std::string_view name = parts[3];
  return (role.partials &&
          IsTemporaryOf(name, role.extension, kDownloadPartialSuffix, IsNothing)) ||
         IsTemporaryOf(name, role.extension, kFetchTemporaryMark, RandomOf<6, IsLetterOrDigit>) ||
         IsTemporaryOf(name, role.extension, models::kMoveTemporaryMark, IsProcessAndCount);
}

// Whether `name` is a temporary name of utils::CopyFile's copy of a video.
bool IsVideoCopyTemporary(std::string_view name) {
  return IsTemporaryOf(name, ".mp4", utils::kCopyTemporaryMark, RandomOf<12, IsLowerCaseHexDigit>);
}

// Whether `parts`, a file's path below the export folder, is a temporary
// name of a copied video (<event>/<name>.mp4 or <event>/<angle>/<name>.mp4)
// or of a CSV file (<event>/<name>.csv).
bool IsExportTemporary(const std::vector<std::string>& parts) {
  const std::string_view name = parts.back();
  return (parts.size() == 2 &&
          IsTemporaryOf(name, ".csv", utils::kCopyTemporaryMark, IsProcessAndCount)) ||
         ((parts.size() == 2 || parts.size() == 3) && IsVideoCopyTemporary(name));
}

// Removes the regular files at most `depth` folders below `folder` (links
// are not followed) whose path below it, split into its segments,
// `temporary` takes.
template <typename Test>
void RemoveFilesUnder(const std::string& folder, size_t depth, const Test& temporary) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (static_cast<size_t>(it.depth()) + 1 >= depth) it.disable_recursion_pending();
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::vector<std::string> parts;
    for (const auto& part : it->path().lexically_relative(folder)) parts.push_back(part.string());
    if (!parts.empty() && temporary(parts)) found.push_back(it->path());
  }
  for (const fs::path& p : found) fs::remove(p, ec);
}

constexpr size_t kAnyDepth = static_cast<size_t>(-1);

}  // namespace

std::string SpoolFolder() {
  const char* root = std::getenv(kRootDir);
  if (root == nullptr || *root == '\0') return "";
  return std::string(root) + "/" + kSpoolFolder;
}

void RemoveLeftovers(const std::string& root) {
  namespace fs = std::filesystem;
  const std::string spool = root + "/" + kSpoolFolder;
  MakeAll(spool, 0700);
  std::error_code ec;
  std::vector<fs::path> spooled;
  for (fs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
    spooled.push_back(it->path());
  }
  for (const fs::path& p : spooled) fs::remove_all(p, ec);
  std::map<std::string, std::vector<MediaRole>> folders;
  for (const char* var : {kVideoPath, kImagePath, kPreviewPath, kVynApkPath, kUpdatePath}) {
    const char* folder = std::getenv(var);
    if (folder == nullptr || *folder == '\0') continue;
    std::vector<MediaRole>& roles = folders[CleanPath(folder)];
    if (std::string_view(var) == kVideoPath) roles.push_back({".mp4", true});
    if (std::string_view(var) == kImagePath) roles.push_back({".jpg", false});
  }
  for (const auto& [folder, roles] : folders) {
    RemoveFilesUnder(folder, kAnyDepth, [&](const std::vector<std::string>& parts) {
      if (IsUploadTemporary(parts.back())) return true;
      for (const MediaRole& role : roles) {
        if (IsMediaTemporary(parts, role)) return true;
      }
      return false;
    });
  }
  if (const char* exports = std::getenv(kExportPath); exports != nullptr && *exports != '\0') {
    RemoveFilesUnder(CleanPath(exports), 3, IsExportTemporary);
  }
  RemoveFilesUnder(root + "/" + kAutoExportFolder, 1, [](const std::vector<std::string>& parts) {
    return IsVideoCopyTemporary(parts[0]);
  });
  const fs::path port_file(kPortFile);
  RemoveFilesUnder(root + "/" + port_file.parent_path().string(), 1,
                   [&](const std::vector<std::string>& parts) {
                     return TargetOf(parts[0], kPortFileTemporaryMark, AllDigits) ==
                            port_file.filename().string();
                   });
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

apperrors::Result<std::string> RootFolder(std::string_view program_path) {
  size_t slash = program_path.find_last_of('/');
  std::string dir = slash == std::string_view::npos
                        ? "."
                        : CleanPath(program_path.substr(0, slash == 0 ? 1 : slash));
  if (!dir.empty() && dir[0] == '/') return CleanPath(dir);
  ASSIGN_OR_RETURN(std::string cwd, WorkingDirectory());
  return CleanPath(cwd + "/" + dir);
}

void setEnvVariables(const std::string& root) {
  const config::ConfigPath& path = config::Path();
  SetVar(kVideoPath, root + "/" + path.Video);
  SetVar(kImagePath, root + "/" + path.Image);
  SetVar(kExportPath, root + "/" + path.Export);
  SetVar(kFfmpeg, config::EnvSpecific().Encoder);
  SetVar(kPreviewPath, root + "/" + path.Preview);
  SetVar(kVynApkPath, root + "/" + path.VYNAPK);
  SetVar(kUpdatePath, root + "/" + path.Update);
  SetVar(kLogPath, root + "/" + path.Log);
}

void precreateDirectories(const std::string& root) {
  const config::ConfigPath& path = config::Path();
  const std::string folders[] = {
      root + "/" + path.Video + "/temp",
      root + "/" + path.Image + "/temp",
      root + "/" + path.Export,
      root + "/config",
      root + "/" + path.Preview + "/temp",
      root + "/" + path.VYNAPK,
      root + "/" + path.Update,
      root + "/" + path.Log,
  };
  for (const auto& f : folders) MakeAll(f, 0777);
}

void SetupEnvironment(std::string_view program_path) {
  auto root = RootFolder(program_path);
  if (!root.ok()) {
    std::fprintf(stderr, "The root folder cannot be determined: %s\n",
                 root.status().message().c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  SetVar(kRootDir, *root);
  setEnvVariables(*root);
  precreateDirectories(*root);
  RemoveLeftovers(*root);
  SetQueueNames();
}

void SetQueueNames() {
  SetVar(kImageQueue, "imageQueue");
  SetVar(kVideoQueue, "videoQueue");
}

}  // namespace setup::environment
