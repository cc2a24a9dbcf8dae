// The power status record. This platform has no power probe: asking for
// one fails at once. Stateless; safe for concurrent use.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/fields.h"

namespace system_status::power {

struct PowerStatus {
  std::string Name;

  LV_VISIT_FIELDS(PowerStatus, s, v) { v(models::FieldInfo{"Name", "name", "-"}, s.Name); }
};

// Always fails with "Not implemented on this arch".
apperrors::Result<PowerStatus> GetPowerStatus();

}  // namespace system_status::power
