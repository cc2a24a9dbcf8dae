/*
 * Keeps the local-storage entries as one document per name in the local_storage collection, with
 * one process-wide default instance.
 */
#include "repos/db/local_storage_db.h"

#include "db/typed.h"
#include "models/bson_form.h"

namespace repos::db {

apperrors::Result<models::LocalStorage> LocalStorageDb::GetLocalStorage(
    const std::string& name) const {
  models::LocalStorage entry;
  // Any store failure, not-found included, is returned as is.
  RETURN_IF_ERROR(::db::FindOne(kLocalStorageTable, {{"name", name}}, &entry));
  return entry;
}

apperrors::Result<models::LocalStorage> LocalStorageDb::SetLocalStorage(
    const std::string& name, const std::string& value) const {
  models::LocalStorage entry{name, value};
  // The upsert by name keeps one document per name; the returned entry is the one built here.
  RETURN_IF_ERROR(::db::Upsert(kLocalStorageTable, ::db::Document{{"name", name}}, entry));
  return entry;
}

apperrors::Status LocalStorageDb::DeleteLocalStorage(const std::string& name) const {
  return ::db::Delete(kLocalStorageTable, {{"name", name}});
}

}  // namespace repos::db

namespace repos::db {

const LocalStorageDb& DefaultLocalStorageDb() {
  // Allocated once and never deleted, so the reference stays valid through static destruction.
  static const LocalStorageDb* const storage = new LocalStorageDb();
  return *storage;
}

}  // namespace repos::db
