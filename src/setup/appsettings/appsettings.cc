#include "setup/appsettings/appsettings.h"

#include <cstdlib>

#include "logging/log.h"
#include "setup/environment/environment.h"

namespace setup::appsettings {

void SetupSystemIdentifier(AppSettingsStore& store,
                           const std::function<std::string()>& generate_guid) {
  std::string guid;
  auto stored = store.GetAppSetting(kHostGuidSetting);
  if (stored.ok() && !stored->empty()) {
    guid = *stored;
  } else {
    guid = generate_guid();
    apperrors::Status saved = store.SetAppSetting(kHostGuidSetting, guid);
    if (!saved.ok()) logging::Error("Error setting host guid ", saved);
  }
  ::setenv(environment::kHostGuid, guid.c_str(), 1);
}

std::string GetSystemIdentifier() {
  const char* guid = std::getenv(environment::kHostGuid);
  if (guid == nullptr || *guid == '\0') {
    logging::Warn(
        "WARNING: An attempt to get the host guid failed. Ensure that SetupSystemIdentifier is "
        "called before is it accessed using GetSystemIdentifier()");
    return "";
  }
  return guid;
}

}  // namespace setup::appsettings
