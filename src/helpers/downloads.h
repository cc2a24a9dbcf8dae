// What a downloaded file belongs to, and the process-wide set of the image
// and video rendition GUIDs whose files have been downloaded (kept for the
// life of the process; the progress listener adds a file's GUIDs when its
// download reaches 100 %).
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/downloads.h"
#include "models/plays.h"

namespace helpers {

// {event, the image's play GUID, play number, the image's GUID, "", the
// image's local path (which also makes its folder)}.
models::DownloadIdentifier CreateImageDownloadIdentifier(std::string_view event_guid,
                                                         int64_t play_number,
                                                         const models::Play_Image& image);
// {event, the video's play GUID, play number, "", the GUID of its first
// stored rendition ("" without one), the video's local path}.
models::DownloadIdentifier CreateVideoDownloadIdentifier(std::string_view event_guid,
                                                         int64_t play_number,
                                                         const models::Play_Video& video);

// Records a GUID as downloaded; "" is ignored.
void AddToDownloadCompletedGuids(const std::string& guid);
bool IsDownloadCompletedGuid(const std::string& guid);
// Both GUIDs of an identifier, those not empty.
void AddToDownloadCompletedGuids(const models::DownloadIdentifier& identifier);

}  // namespace helpers
