// The LAN host's intake of a play's image file, uploaded by the LAN client
// that posted the image record, into the host's media tree under the path
// its own media paths give that record.
// Safe for concurrent use (see common/media_file.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "apperrors/status.h"
#include "contexts/offline/common/media_file.h"
#include "repos/db/plays_db.h"

namespace contexts::offline::create_source_image {

// Stores the content as ENV_IMAGEPATH/team_guid/play_guid/camera_id/
// <uploaded name without extension>.jpg (common::WriteSourceFile), the copy
// failure logged as "Could not copy file ". `team_id` is the team the
// request's TeamId header authenticated. Ok means saved; the failures
// (common::kNotAPlayText, common::kFileNotSavedText) are InvalidArgument.
// The caller owns the content.
apperrors::Status CreateSourceImage(std::string_view team_guid, std::string_view play_guid,
                                    int64_t camera_id, std::string_view file_name,
                                    const common::ContentReader& content, int64_t team_id,
                                    const repos::db::PlaysDb& plays = repos::db::DefaultPlaysDb());

}  // namespace contexts::offline::create_source_image
