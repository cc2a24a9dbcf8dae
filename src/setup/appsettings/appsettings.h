// Start-up step 5: the machine's host identity. One application setting,
// "hostGuid", holds a GUID made once and kept across restarts; every start
// keeps it in process memory. It is not written to the environment: the
// database client's tasks run by then, and a change of the environment
// while another task reads it (a local-time call reads TZ) can crash the
// process. An ENV_HOSTGUID the process was started with is used until
// SetupSystemIdentifier has run.
// Safe for concurrent use.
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
// GUID is used either way). Then keeps the host GUID as the process's.
void SetupSystemIdentifier(AppSettingsStore& store,
                           const std::function<std::string()>& generate_guid);

// The process's host GUID (HostGuid); when it is empty, logs a warning and
// returns "".
std::string GetSystemIdentifier();

// The host GUID SetupSystemIdentifier kept; before it has run, the value
// of ENV_HOSTGUID the process was started with ("" when none). Logs
// nothing.
std::string HostGuid();

// Forgets the kept host GUID, as if SetupSystemIdentifier had not run.
void ResetSystemIdentifierForTesting();

}  // namespace setup::appsettings
