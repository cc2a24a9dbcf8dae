// File functions shared by the media paths, the capture flows and the
// export: copying, folder creation, existence and emptiness tests, and file
// times.
// Plain functions without state; safe for concurrent use.
#pragma once

#include <chrono>
#include <string>

#include "apperrors/status.h"

namespace utils {

// CopyFile writes to the destination's path followed by this mark and 12
// lower-case hex digits; start-up removes what a killed process left under
// such a name.
inline constexpr char kCopyTemporaryMark[] = ".tmp-";

// Copies the file at `source` to `destination`. The copy is written under a
// temporary name beside the destination and renamed over it only when every
// byte was written and the file was flushed and closed, so a failed copy
// leaves an existing destination as it was and no half-written file. A new
// destination gets mode 0666 less the process's file-creation mask.
// Failures are logged at error level: "Cannot open file " and the path that
// cannot be opened (the source, or the destination when its folder cannot
// take the copy), or "Error Copying file" and the error's text with the
// fields "src" and "dst"; then returned.
apperrors::Status CopyFile(const std::string& source, const std::string& destination);

// Creates the folder and every missing parent, mode 0777 less the
// process's file-creation mask. An existing folder is no error.
apperrors::Status MakePath(const std::string& path);

// False only when the path's status cannot be read because the path does
// not exist; any other failure (a refused permission) counts as existing.
bool FileExists(const std::string& path);

// True for a missing path or a folder without entries; false for a folder
// with one. Fails (false) when the path cannot be opened or read as a
// folder, for example when it is a file.
apperrors::Result<bool> IsDirectoryEmpty(const std::string& path);

// Sets the file's access and modification times to `time`, written in the
// machine's local zone, by running `touch -t YYYYMMDDhhmm.ss path`. Fails
// with "File <path> does not exist" (and runs nothing) for a missing path,
// and with the failure to start `touch` or its non-zero exit status.
apperrors::Status SetTimestamps(const std::string& path,
                                std::chrono::system_clock::time_point time);

// The `touch -t` form of `time` in the local zone: 201703051407.09 for
// 14:07:09 on 5 March 2017.
std::string TouchTimeText(std::chrono::system_clock::time_point time);

}  // namespace utils
