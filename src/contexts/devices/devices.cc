/*
 * Picks the device list by application mode. LAN-host and cloud modes use the local registry. A
 * LAN client asks its host and falls back to this machine's own record.
 */
#include "contexts/devices/devices.h"

#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "repos/api/online_status.h"
#include "services/device_registry.h"

namespace contexts::devices {
namespace {

// This machine alone, as the online status builds it.
models::Devices currentDevice() {
  const repos::api::OnlineStatus online;
  models::Device own = online.CreateDeviceMessage();
  // The connection time is the last successful reachability answer.
  own.connected_at = online.LastConnectedAt();
  return {own};
}

}  // namespace

std::optional<models::Devices> Go(const repos::api::devices::DevicesRepository& lan_host) {
  switch (current_user::ClientSettingsService().GetMode()) {
    case current_user::ApplicationMode::kLanServer:
    case current_user::ApplicationMode::kCloud:
      // A default models::Time() means no client time is given.
      return services::Devices().Get(models::Time());
    case current_user::ApplicationMode::kLanClient: {
      apperrors::Result<models::Devices> listed = lan_host.GetDevices();
      // Any failure to reach the host yields a one-device list instead of an error.
      if (!listed.ok()) return currentDevice();
      const int64_t own_camera = current_user::GetProfile()->camera_id;
      const models::Time now = models::Time::Now();
      models::Devices devices = std::move(listed).value();
      for (models::Device& d : devices) {
        // Every device with this machine's camera id is marked as connected now.
        if (d.camera_id == own_camera) d.connected_at = now;
      }
      return devices;
    }
    case current_user::ApplicationMode::kNone:
      break;
  }
  // Reached only for kNone, which yields no list.
  return std::nullopt;
}

}  // namespace contexts::devices
