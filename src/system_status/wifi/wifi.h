// The wifi probe: the name of the wifi network, as the deployed script
// "wifi.sh" reports it.
// Stateless; safe for concurrent use (each call runs its own sh).
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/fields.h"

namespace system_status::wifi {

struct WifiStatus {
  std::string Name;

  LV_VISIT_FIELDS(WifiStatus, s, v) { v(models::FieldInfo{"Name", "name", "-"}, s.Name); }
};

// Runs "wifi.sh"; the name comes without surrounding white space. Fails
// with the script run's error or the decoding error.
apperrors::Result<WifiStatus> GetWifiStatus();

}  // namespace system_status::wifi
