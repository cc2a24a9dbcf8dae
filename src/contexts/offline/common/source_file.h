// What the source image and source video intakes share: the file name a
// play's uploaded media file is stored under, and the checked write into
// the play's camera folder of the media tree.
// Safe for concurrent use (see media_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "contexts/offline/common/media_file.h"
#include "repos/db/plays_db.h"

namespace contexts::offline::common {

// The uploaded name's last element without its extension (from its last
// "."), with `extension` in its place: IMG.JPEG and ".jpg" give IMG.jpg,
// a.b.jpg gives a.b.jpg, clip and ".mp4" give clip.mp4, .jpg gives .jpg.
// Empty (refused) when that name without extension holds "\" or NUL or is
// "." or "..".
std::string SourceFileName(std::string_view uploaded_name, std::string_view extension);

// Stores the content as root/team_guid/play_guid/camera_id/
// SourceFileName(file_name, extension) for a request of `team_id` (the team
// its TeamId header authenticated), replacing a file there. Fails, writing
// nothing, with kNotAPlayText when the play read fails or no play of that
// team has the GUID; with kFileNotSavedText when team_guid or the play's
// GUID is not one path segment or the name is refused; with
// contexts::kInvalidGuidText when team_guid fails contexts::CheckGuid; and as
// WriteMediaFile says, the copy failure logged with `copy_failure_log`.
apperrors::Status WriteSourceFile(const std::string& root, std::string_view extension,
                                  std::string_view copy_failure_log, std::string_view team_guid,
                                  std::string_view play_guid, int64_t camera_id,
                                  std::string_view file_name, const ContentReader& content,
                                  int64_t team_id, const repos::db::PlaysDb& plays);

}  // namespace contexts::offline::common
