// The LAN host's intake of a preview picture that a camera app uploads of
// what it is filming, into the preview folder of its camera and event.
// Only a preview uploaded as "preview.jpg" is ever served.
// Safe for concurrent use (see common/media_file.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "apperrors/status.h"
#include "contexts/offline/common/media_file.h"

namespace contexts::offline::create_preview_image {

// Stores the content as ENV_PREVIEWPATH/camera_id/event_guid/<the uploaded
// name's last element>, replacing a file there; no play, event or camera is
// looked up. An empty event GUID (a preview of no event) stores it in
// ENV_PREVIEWPATH/camera_id. Another event GUID or a name that is not one
// path segment fails with common::kFileNotSavedText and writes nothing, as
// does an event GUID that then fails contexts::CheckGuid (with its text);
// the other failures are WriteMediaFile's (the copy failure logged as
// "Could not copy file ").
// Ok means saved. The caller owns the content.
apperrors::Status CreatePreviewImage(int64_t camera_id, std::string_view event_guid,
                                     std::string_view file_name,
                                     const common::ContentReader& content);

}  // namespace contexts::offline::create_preview_image
