// How the LAN host writes a file that a peer uploaded into its media tree
// or preview folder: streamed from the already received upload into a new
// temporary file beside the target and renamed over the target only when
// every byte was written, flushed and closed. A file in the tree is so
// always one upload's content whole, and a failed or cut upload leaves the
// target as it was and no partial file.
// Safe for concurrent use: of two uploads of one path at once, the one
// renamed last stays.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "apperrors/status.h"

namespace contexts::offline::common {

inline constexpr std::string_view kFileNotSavedText = "The file could not be saved on the host.";
inline constexpr std::string_view kNotAPlayText =
    "The play guid you provided does not represent a play.";

// The content of an upload (the caller's stream or spooled file): reads up
// to `size` bytes into `buffer` and answers the count read, at least 1
// while bytes remain and 0 at the end, or why it cannot read (the upload
// was cut or its file cannot be read).
using ContentReader = std::function<apperrors::Result<size_t>(char* buffer, size_t size)>;

// Creates a new file for writing beside `target`, named "<target>.upload-"
// and 12 random letters or digits (the name start-up removes when a killed
// process left the file behind), with `mode` less the file-creation mask;
// its descriptor, or -1 with errno set. `*temp` is the name tried last.
int CreateFileBeside(const std::string& target, mode_t mode, std::string* temp);

// The last "/"-separated element of an uploaded file's name (trailing "/"
// dropped; "." for a name of nothing else), as a peer's folders are never
// used.
std::string BaseName(std::string_view file_name);

// Writes the content, read to its end, as folder + "/" + file_name. The
// folder is made with its parents (mode 0777 less the file-creation mask)
// and the file gets mode 0666 less that mask. Each failure is logged at
// error level and answered InvalidArgument kFileNotSavedText: "Could not
// make path ", "Could not create file ", `copy_failure_log` (for a failed
// read, write, flush or close) or "Could not rename file ", each followed by
// the reason. The caller has checked that folder and file_name name no
// place outside the tree.
apperrors::Status WriteMediaFile(const std::string& folder, const std::string& file_name,
                                 const ContentReader& content, std::string_view copy_failure_log);

}  // namespace contexts::offline::common
