#include "setup/db_setup.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apperrors/store_errors.h"
#include "db/connection.h"
#include "db/db.h"
#include "dbmigrate/dbmigrate.h"
#include "logging/plain_log.h"
#include "migrations/migrations.h"
#include "repos/db/app_settings_db.h"
#include "setup/appsettings/appsettings.h"
#include "utils/guid.h"

namespace setup {
namespace {

// The host identity's view of the application settings: the setting as
// read once before (missing is a failure, which makes a new GUID), and
// writes through the repository.
class ReadOnceSettings : public appsettings::AppSettingsStore {
 public:
  explicit ReadOnceSettings(std::optional<std::string> stored) : stored_(std::move(stored)) {}

  apperrors::Result<std::string> GetAppSetting(const std::string& name) override {
    if (name != appsettings::kHostGuidSetting || !stored_) return apperrors::RecordNotFound();
    return *stored_;
  }
  apperrors::Status SetAppSetting(const std::string& name, const std::string& value) override {
    return repos::db::AppSettingsDb().SetAppSetting(name, value);
  }

 private:
  std::optional<std::string> stored_;
};

// The store's own indexes: one for every field that a read or an update of
// the store selects by, so that no lookup scans its whole collection. Unique
// only where every write of the collection is an upsert selected by that
// key, so that the stored data holds one document per key; elsewhere earlier
// writers never refused a second copy, and a unique index could not be
// built over stored duplicates.
struct StoreIndex {
  const char* collection;
  std::vector<std::string> fields;
  bool unique;
};

const std::vector<StoreIndex>& StoreIndexes() {
  static const std::vector<StoreIndex>* const kIndexes = new std::vector<StoreIndex>{
      {"local_storage", {"name"}, true},
      {"app_settings", {"name"}, true},
      {"users_settings", {"team_id"}, true},
      {"revisions", {"id"}, true},
      {"football_events", {"guid"}, false},
      {"football_events", {"team_id", "revision"}, false},
      {"football_events", {"id"}, false},
      {"football_events", {"trades.guid"}, false},
      {"football_events", {"from_trade.id"}, false},
      {"plays", {"football_event_guid", "revision"}, false},
      {"plays", {"images.guid"}, false},
      {"plays", {"videos.renditions_attributes.guid"}, false},
      {"teams", {"guid"}, false},
      {"teams", {"id"}, false},
      {"users", {"email"}, false},
      {"sessions", {"email", "token"}, false},
      {"team_users", {"user_id"}, false},
      {"roles", {"id"}, false},
      {"permissions", {"id"}, false},
      {"sessions_cameras", {"team_id"}, false},
      {"code_types", {"sport_id", "name"}, false},
      {"code_types", {"id"}, false},
      {"event_types", {"sport_id"}, false},
      {"mgo_migrations", {"name"}, false},
  };
  return *kIndexes;
}

}  // namespace

apperrors::Status SetupHostIdentity() {
  auto setting = repos::db::AppSettingsDb().GetAppSetting(appsettings::kHostGuidSetting);
  std::optional<std::string> stored;
  if (setting.ok()) {
    stored = setting->value;
  } else if (!apperrors::IsRecordNotFound(setting.status())) {
    return apperrors::Status(setting.status().code(),
                             "Cannot read the host guid: " + setting.status().message());
  }
  ReadOnceSettings store(std::move(stored));
  appsettings::SetupSystemIdentifier(store, utils::GenerateGuid);
  return apperrors::Status::Ok();
}

void SetupDb() {
  db::CreateIndex("plays", {"team_id", "football_event_id", "synced", "deleted"}, false);
  db::CreateIndex("plays", {"guid"}, true);
  for (const StoreIndex& index : StoreIndexes()) {
    db::CreateIndex(index.collection, index.fields, index.unique);
  }
  auto storage_db = db::CopySession();
  if (!storage_db.ok()) {
    logging::PlainLog("Migrations halted due to the following error: " +
                      storage_db.status().message());
    return;
  }
  dbmigrate::Manager manager = dbmigrate::NewManager(*storage_db, migrations::All());
  // A failure is already on the plain log; start-up goes on.
  manager.RollForward().IgnoreError();
}

}  // namespace setup
