// LocalStorageDb: the desktop client's key/value entries (collection
// `local_storage`, one document per name).
// Stateless; safe for concurrent use (of two writers of one name, the
// upsert the server applies last wins).
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/settings.h"

namespace repos::db {

inline constexpr char kLocalStorageTable[] = "local_storage";

class LocalStorageDb {
 public:
  // The entry named `name`; RecordNotFound when there is none.
  apperrors::Result<models::LocalStorage> GetLocalStorage(const std::string& name) const;
  // Stores {name, value}, replacing the entry of that name; the entry as
  // written.
  apperrors::Result<models::LocalStorage> SetLocalStorage(const std::string& name,
                                                          const std::string& value) const;
  // Removes the entry; RecordNotFound when there is none.
  apperrors::Status DeleteLocalStorage(const std::string& name) const;
};

}  // namespace repos::db
