// Start-up step 1: the process environment and the folder tree. The root
// folder is the folder of the path the program was started by, made
// absolute against the working directory; every other folder variable is
// a folder under it.
// Runs once on the main thread before any task reads the variables; the
// functions are not safe to run concurrently with each other or with
// readers of the environment.
#pragma once

#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace setup::environment {

// The variables the service sets for itself (child processes inherit them).
inline constexpr char kRootDir[] = "ENV_ROOTDIR";
inline constexpr char kVideoPath[] = "ENV_VIDEOPATH";
inline constexpr char kImagePath[] = "ENV_IMAGEPATH";
inline constexpr char kExportPath[] = "ENV_EXPORTPATH";
inline constexpr char kFfmpeg[] = "ENV_FFMPEG";
inline constexpr char kPreviewPath[] = "ENV_PREVIEWPATH";
inline constexpr char kVynApkPath[] = "ENV_VYNAPKPATH";
inline constexpr char kUpdatePath[] = "ENV_UPDATEPATH";
inline constexpr char kLogPath[] = "ENV_LOGPATH";
inline constexpr char kSystemOs[] = "ENV_SYSTEM_OS";
inline constexpr char kSystemName[] = "ENV_SYSTEM_NAME";
inline constexpr char kSystemCpu[] = "ENV_SYSTEM_CPU";
inline constexpr char kSystemRam[] = "ENV_SYSTEM_RAM";
inline constexpr char kHostGuid[] = "ENV_HOSTGUID";
inline constexpr char kImageQueue[] = "ENV_IMAGEQUEUE";
inline constexpr char kVideoQueue[] = "ENV_VIDEOQUEUE";

// Sets ENV_ROOTDIR from `program_path` (argv[0] as received), then calls
// setEnvVariables, precreateDirectories, RemoveLeftovers and
// SetQueueNames. When the root
// folder cannot be made absolute (the working directory cannot be
// determined), writes the failure to standard error and ends the process
// with exit status 2.
void SetupEnvironment(std::string_view program_path);

// Sets ENV_IMAGEQUEUE to "imageQueue" and ENV_VIDEOQUEUE to "videoQueue",
// the download queues' names. They are set here, before the first task
// starts, and not with the queues: a change of the environment while
// another task reads it (a local-time call reads TZ) can crash the process.
void SetQueueNames();

// The root folder for a program started by `program_path`: its folder
// part made absolute against the working directory and cleaned (no
// trailing "/"); a bare name gives the working directory.
apperrors::Result<std::string> RootFolder(std::string_view program_path);

// Sets the folder variables under `root` and ENV_FFMPEG (the configured
// encoder path, unchanged), in this order: ENV_VIDEOPATH, ENV_IMAGEPATH,
// ENV_EXPORTPATH, ENV_FFMPEG, ENV_PREVIEWPATH, ENV_VYNAPKPATH,
// ENV_UPDATEPATH, ENV_LOGPATH.
void setEnvVariables(const std::string& root);

// Creates, with their missing parents and mode 0777 (the umask applies),
// the media folder's and preview folder's "temp", the export folder,
// root + "/config", the camera app package, update and log folders.
// Failures are ignored.
void precreateDirectories(const std::string& root);

// The service's own folder for request bodies and form files spooled to
// disk: root + "/spool" under ENV_ROOTDIR; "" while ENV_ROOTDIR is unset
// (the system's temporary folder is used then).
std::string SpoolFolder();

// The temporary names of the media fetched into the media tree, written
// beside a play's media target (<team>/<play>/<camera>/<name>.mp4 or .jpg
// below the video or image folder) until they are renamed to it: a
// download's partial file is the target's path followed by
// kDownloadPartialSuffix, the media proxy's fetch the target's path
// followed by kFetchTemporaryMark and six letters or digits.
inline constexpr char kDownloadPartialSuffix[] = ".tmp";
inline constexpr char kFetchTemporaryMark[] = ".fetch-";

// The temporary names of files written whole under another name and then
// renamed to their target, each beside it:
// - a capture's copy into the media tree (<team>/<play>/<camera>/<name>.mp4
//   below the video folder, .jpg below the image folder): the target's
//   path, models::kMoveTemporaryMark, the process id, "-" and a count;
// - a video's copy into the export tree (<event>/<name>.mp4 or
//   <event>/<angle>/<name>.mp4 below ENV_EXPORTPATH) or right into the
//   root's kAutoExportFolder: the target's path, utils::kCopyTemporaryMark
//   and 12 lower-case hex digits;
// - an export's CSV file (<event>/<name>.csv below ENV_EXPORTPATH): the
//   target's path, utils::kCopyTemporaryMark, the process id, "-" and a
//   count;
// - the port file (kPortFile under the root): its path,
//   kPortFileTemporaryMark and the process id.
inline constexpr char kPortFileTemporaryMark[] = ".tmp";

// The file, relative to the root, where start-up writes the desktop API's
// port.
inline constexpr char kPortFile[] = "config/running.port";
// The folder under the root that, when present, receives a readable copy
// of each downloaded video.
inline constexpr char kAutoExportFolder[] = "autoExport";

// Removes what a killed process left behind, before anything can be
// writing: every file in root + "/spool" (made when missing); the
// temporary files ("<target>.upload-" and 12 letters or digits) written
// beside media, preview, camera app package and update targets in the
// folders of ENV_VIDEOPATH, ENV_IMAGEPATH, ENV_PREVIEWPATH, ENV_VYNAPKPATH
// and ENV_UPDATEPATH and below them; the temporary files of fetched and
// captured media (above) in their places below ENV_VIDEOPATH (a video's
// partial file, fetch and capture) and ENV_IMAGEPATH (an image's fetch
// and capture); and those of the copies, CSV files and port file (above)
// in their places. Nothing else is touched, whatever its name; links are
// not followed. Failures are ignored.
void RemoveLeftovers(const std::string& root);

// The lexically shortest path naming the same file: no ".", "..", double
// or trailing "/" ("" gives ".").
std::string CleanPath(std::string_view path);

}  // namespace setup::environment
