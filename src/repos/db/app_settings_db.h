// AppSettingsDb: the service's own named settings (collection
// `app_settings`, one document per name), such as "hostGuid".
// Stateless; safe for concurrent use (of two writers of one name, the
// upsert the server applies last wins).
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/settings.h"

namespace repos::db {

inline constexpr char kAppSettingsTable[] = "app_settings";

class AppSettingsDb {
 public:
  // The setting named `name`; RecordNotFound when there is none (callers
  // that want the empty record use value_or({})). Logs nothing.
  apperrors::Result<models::AppSetting> GetAppSetting(const std::string& name) const;
  // Stores {name, value}, replacing the setting of that name.
  apperrors::Status SetAppSetting(const std::string& name, const std::string& value) const;
};

}  // namespace repos::db
