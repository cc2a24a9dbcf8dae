// The firewall probe: whether the firewall is on, as the deployed script
// "firewall.sh" reports it.
// Stateless; safe for concurrent use (each call runs its own sh).
#pragma once

#include <string>
#include <vector>

#include "apperrors/status.h"
#include "models/fields.h"

namespace system_status::firewall {

struct FirewallStatus {
  std::string Name;
  bool Enabled = false;

  LV_VISIT_FIELDS(FirewallStatus, s, v) {
    v(models::FieldInfo{"Name", "name", "-"}, s.Name);
    v(models::FieldInfo{"Enabled", "enabled", "-"}, s.Enabled);
  }
};

// Runs "firewall.sh"; the answer is one entry named "Global". Fails with
// the script run's error or the decoding error.
apperrors::Result<std::vector<FirewallStatus>> GetFirewallStatus();

}  // namespace system_status::firewall
