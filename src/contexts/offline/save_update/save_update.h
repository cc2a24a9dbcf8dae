// The LAN host's intake of update files: a new build of this service's
// program and a new package of the camera app, each stored whole under the
// one name this machine reads it by. A file is written to a temporary file
// of its own beside its target, flushed and renamed over the target only
// when complete, so that no reader ever sees a half-written file and two
// uploads never write into one file.
// Safe for concurrent use: of two uploads at once, the one renamed last
// stays.
#pragma once

#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "multipart/reader.h"

namespace contexts::offline::save_update {

inline constexpr std::string_view kSaveFailedText =
    "The update file could not be saved on the host.";

// The uploaded program: in the update folder (ENV_UPDATEPATH) under the
// name of the update file the self-update watcher watches.
std::string AppUpdatePath();

// Stores `file`, read to its end, as AppUpdatePath(). On failure logs
// "Could not create file <reason>", "Could not copy file <reason>" or
// "Could not rename file <reason>" at error level, leaves the target as it
// was and no temporary file, and fails with InvalidArgument
// kSaveFailedText. A missing update folder makes the creation fail.
apperrors::Status SaveAppUpdate(multipart::Reader& file);

// The same for the camera app package, stored as the file the LAN host
// hands out (PathService's GetVynApkPath, in ENV_VYNAPKPATH).
apperrors::Status SaveVYNUpdate(multipart::Reader& file);

// Stores `file` as `path` as described above. The file gets the mode 0777
// less the process's file-creation mask.
apperrors::Status SaveUpdateFile(const std::string& path, multipart::Reader& file);

}  // namespace contexts::offline::save_update
