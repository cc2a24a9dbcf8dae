/*
 * Turns a heartbeat form into a device record and registers it. The form must carry a camera id
 * and a team id. It is copied into models::Device with its name reduced to printable ASCII and an
 * empty mode read as "Client", then handed to the process-wide registry, whose recorded entry is
 * returned.
 */
#include "contexts/offline/reachable/create_device.h"

#include <utility>

#include "services/device_registry.h"

namespace contexts::offline::reachable {

std::string stripCtlAndExtFromUTF8(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte <= 126) kept.push_back(c);
  }
  return kept;
}

models::Device CreateDeviceForm::ToDevice() const {
  models::Device d;
  d.camera_id = camera_id;
  d.name = stripCtlAndExtFromUTF8(name);
  d.version = version;
  d.type = type;
  d.ip_address = ip_address;
  d.team_id = team_id;
  d.mode = mode.empty() ? "Client" : mode;
  d.wifi = wifi;
  d.event_name = event_name;
  d.event_guid = event_guid;
  d.plays_to_upload = plays_to_upload;
  d.on_record_screen = on_record_screen;
  d.user_mode = user_mode;
  d.angle_id = angle_id;
  return d;
}

apperrors::Result<models::Device> CreateDeviceContext::Go() const {
  // The camera is tested first, so a form missing both ids gets the camera text.
  if (form_.camera_id == 0) {
    return apperrors::Status::InvalidArgument(std::string(kCameraIdRequiredText));
  }
  if (form_.team_id == 0) {
    return apperrors::Status::InvalidArgument(std::string(kTeamIdRequiredText));
  }
  return services::Devices().AddUpdate(form_.ToDevice());
}

}  // namespace contexts::offline::reachable
