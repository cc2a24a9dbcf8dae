// The antivirus status record. This platform has no antivirus probe: asking
// for one fails at once. Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "apperrors/status.h"
#include "models/fields.h"

namespace system_status::antivirus {

struct AntiVirusStatus {
  std::string Name;
  bool Enabled = false;

  LV_VISIT_FIELDS(AntiVirusStatus, s, v) {
    v(models::FieldInfo{"Name", "name", "-"}, s.Name);
    v(models::FieldInfo{"Enabled", "enabled", "-"}, s.Enabled);
  }
};

// Always fails with "Not implemented on this arch".
apperrors::Result<std::vector<AntiVirusStatus>> GetAntiVirusStatus();

}  // namespace system_status::antivirus
