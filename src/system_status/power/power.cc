/*
 * Power probe that always fails as unavailable on this platform.
 */
#include "system_status/power/power.h"

namespace system_status::power {

apperrors::Result<PowerStatus> GetPowerStatus() {
  return apperrors::Status::Unavailable("Not implemented on this arch");
}

}  // namespace system_status::power
