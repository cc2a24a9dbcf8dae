/*
 * Turns a devices API response into a Devices list, copying each entry field by field. An absent
 * list gives an empty result, and a zero connected_at is not copied.
 */
#include "models/devices.h"

#include <utility>

namespace models {

Devices ToDevices(const DevicesResponse& response) {
  Devices devices;
  // An absent devices list gives an empty result, the same as an empty list.
  if (!response.devices.has_value()) return devices;
  devices.reserve(response.devices->size());
  for (const DeviceApiResponse& r : *response.devices) {
    Device d;
    d.camera_id = r.camera_id;
    d.name = r.name;
    d.version = r.version;
    d.type = r.type;
    d.ip_address = r.ip_address;
    d.team_id = r.team_id;
    d.mode = r.mode;
    // A zero connection time is skipped, so the device keeps the default value of connected_at.
    if (!r.connected_at.IsZero()) d.connected_at = r.connected_at;
    d.wifi = r.wifi;
    d.event_name = r.event_name;
    d.event_guid = r.event_guid;
    d.plays_to_upload = r.plays_to_upload;
    d.on_record_screen = r.on_record_screen;
    d.user_mode = r.user_mode;
    d.angle_id = r.angle_id;
    devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace models
