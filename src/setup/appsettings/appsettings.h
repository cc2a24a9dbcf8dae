// Start-up step 5: the machine's host identity. One application setting,
// "hostGuid", holds a GUID made once and kept across restarts; every start
// exports it as ENV_HOSTGUID.
// SetupSystemIdentifier runs once on the main thread before any task reads
// ENV_HOSTGUID; GetSystemIdentifier may then be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "apperrors/status.h"

namespace setup::appsettings {

inline constexpr char kHostGuidSetting[] = "hostGuid";

// The two operations of the application settings repository that the host
// identity needs; the store plugs its repository in through this.
class AppSettingsStore {
 public:
  virtual ~AppSettingsStore() = default;
  // The setting's value; a failure when it cannot be read or is missing.
  virtual apperrors::Result<std::string> GetAppSetting(const std::string& name) = 0;
  virtual apperrors::Status SetAppSetting(const std::string& name, const std::string& value) = 0;
};

// Reads "hostGuid"; when that fails or gives an empty value, makes a new
// GUID with `generate_guid` and stores it, logging "Error setting host
// guid " and the error's text at error level when the store fails (the new
// GUID is used either way). Then sets ENV_HOSTGUID to the host GUID.
void SetupSystemIdentifier(AppSettingsStore& store,
                           const std::function<std::string()>& generate_guid);

// ENV_HOSTGUID; when it is empty, logs a warning and returns "".
std::string GetSystemIdentifier();

}  // namespace setup::appsettings
