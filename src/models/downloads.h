// Records of media downloads: one file to fetch and what it belongs to.
// Records are plain values: not synchronised.
#pragma once

#include <cstdint>
#include <string>

#include "models/fields.h"

namespace models {

// What a downloaded file belongs to. Untagged: JSON keys are field names.
struct DownloadIdentifier {
  std::string event_guid;
  std::string play_guid;
  int64_t play_number = 0;
  std::string image_guid;            // for an image download, else empty
  std::string video_rendition_guid;  // for a video download, else empty
  std::string filepath;              // the local media file the download fills

  LV_VISIT_FIELDS(DownloadIdentifier, s, v) {
    v(FieldInfo{"EventGuid", "EventGuid", "eventguid"}, s.event_guid);
    v(FieldInfo{"PlayGuid", "PlayGuid", "playguid"}, s.play_guid);
    v(FieldInfo{"PlayNumber", "PlayNumber", "playnumber"}, s.play_number);
    v(FieldInfo{"ImageGuid", "ImageGuid", "imageguid"}, s.image_guid);
    v(FieldInfo{"VideoRenditionGuid", "VideoRenditionGuid", "videorenditionguid"},
      s.video_rendition_guid);
    v(FieldInfo{"Filepath", "Filepath", "filepath"}, s.filepath);
  }
  friend bool operator==(const DownloadIdentifier&, const DownloadIdentifier&) = default;
};

// One media file to fetch (in memory only).
struct Download {
  std::string remote;  // the address to fetch
  std::string local;   // the local path
  DownloadIdentifier identifier;

  LV_VISIT_FIELDS(Download, s, v) {
    v(FieldInfo{"Remote", "Remote", "remote"}, s.remote);
    v(FieldInfo{"Local", "Local", "local"}, s.local);
    v(FieldInfo{"Identifier", "Identifier", "identifier"}, s.identifier);
  }
  friend bool operator==(const Download&, const Download&) = default;
};

}  // namespace models
