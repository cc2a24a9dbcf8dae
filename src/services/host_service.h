// HostService: sends a play's image or video file to this machine's LAN
// host ("lanclient" mode) as a multipart upload to
// "/lan/football_plays/{play}/source_images" (or "source_videos"), with the
// team's id and GUID and the record's camera id; only the deployed LAN
// certificate is accepted. The host must answer 201.
// Stateless: reads the profile and the LAN client settings afresh for each
// upload; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "apperrors/status.h"
#include "models/plays.h"

namespace services {

class HostService {
 public:
  // The file of GetLocalImagePathForPlay; the uploader's error as it is.
  apperrors::Status UploadImageToHost(const models::Play_Image& image) const;
  // The file of the first rendition (GetLocalVideoPathForPlay).
  apperrors::Status UploadVideoToHost(const models::Play_Video& video) const;

  // "https://" + the LAN host's address + ":" + its port; the source paths
  // below it carry the play GUID percent-encoded as one path segment.
  std::string GetHostUrl() const;
  std::string GetHostImageUrl(const std::string& play_guid) const;
  std::string GetHostVideoUrl(const std::string& play_guid) const;

 private:
  apperrors::Status ProcessUpload(int64_t camera_id, const std::string& local_path,
                                  const std::string& url) const;
};

}  // namespace services
