/*
 * Antivirus probe for this platform: every call fails as Unavailable.
 */
#include "system_status/antivirus/antivirus.h"

namespace system_status::antivirus {

apperrors::Result<std::vector<AntiVirusStatus>> GetAntiVirusStatus() {
  return apperrors::Status::Unavailable("Not implemented on this arch");
}

}  // namespace system_status::antivirus
