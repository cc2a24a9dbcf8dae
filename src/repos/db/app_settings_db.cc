/*
 * Reads and writes named settings in the app_settings collection through the typed database
 * helpers, matching documents by name.
 */
#include "repos/db/app_settings_db.h"

#include "db/typed.h"
#include "models/bson_form.h"

namespace repos::db {

apperrors::Result<models::AppSetting> AppSettingsDb::GetAppSetting(const std::string& name) const {
  models::AppSetting setting;
  // FindOne, unlike Find, makes a missing name an error rather than an empty setting.
  RETURN_IF_ERROR(::db::FindOne(kAppSettingsTable, {{"name", name}}, &setting));
  return setting;
}

apperrors::Status AppSettingsDb::SetAppSetting(const std::string& name,
                                               const std::string& value) const {
  return ::db::Upsert(kAppSettingsTable, ::db::Document{{"name", name}},
                      models::AppSetting{name, value});
}

}  // namespace repos::db
