/*
 * Builds the LAN host's upload URLs for a play's source images and videos from the client
 * settings, and uploads a play's local media file to them, sending the team's id as a header and
 * the team guid and camera id as form values.
 */
#include "services/host_service.h"

#include "api/escape.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "file_uploader/file_uploader.h"
#include "services/media/path_service.h"

namespace services {

std::string HostService::GetHostUrl() const {
  const current_user::LanClientSettings host =
      current_user::ClientSettingsService().GetLanClientSettings();
  return "https://" + host.server_ip + ":" + std::to_string(host.server_port);
}

std::string HostService::GetHostImageUrl(const std::string& play_guid) const {
  return GetHostUrl() + "/lan/football_plays/" + api::EscapeSegment(play_guid) + "/source_images";
}

std::string HostService::GetHostVideoUrl(const std::string& play_guid) const {
  return GetHostUrl() + "/lan/football_plays/" + api::EscapeSegment(play_guid) + "/source_videos";
}

apperrors::Status HostService::UploadImageToHost(const models::Play_Image& image) const {
  const std::string path = media::PathService().GetLocalImagePathForPlay(image);
  return ProcessUpload(image.camera_id, path, GetHostImageUrl(image.play_guid));
}

apperrors::Status HostService::UploadVideoToHost(const models::Play_Video& video) const {
  const std::string path = media::PathService().GetLocalVideoPathForPlay(video);
  return ProcessUpload(video.camera_id, path, GetHostVideoUrl(video.play_guid));
}

apperrors::Status HostService::ProcessUpload(int64_t camera_id, const std::string& local_path,
                                             const std::string& url) const {
  const auto profile = current_user::GetProfile();
  // The uploader accepts the host's self-signed certificate; the result is what Upload returns,
  // given 201 as its expected status.
  file_uploader::Uploader uploader(local_path, url, /*self_signed_ssl=*/true);
  uploader.AddHeader("TeamId", std::to_string(profile->team_id));
  uploader.AddFormValue("team_guid", profile->team_guid);
  uploader.AddFormValue("camera_id", std::to_string(camera_id));
  return uploader.Upload(201);
}

}  // namespace services
