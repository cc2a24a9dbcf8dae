// Storing a value of the desktop client's key/value storage under a name.
// Values are opaque texts; neither the name nor the value is checked (the
// empty text is an ordinary name and an ordinary value).
// Safe for concurrent use: one database write, no lock; of two stores of
// one name the one that completes last wins.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/settings.h"
#include "repos/db/local_storage_db.h"

namespace contexts::local::store_data {

struct StoreDataContext {
  std::string name;
  std::string value;
  // Where the entry goes; it outlives the context.
  const repos::db::LocalStorageRepository& storage = repos::db::DefaultLocalStorageDb();

  // Stores {name, value}, replacing the value of an existing entry of that
  // name; the entry as stored, or the store's failure.
  apperrors::Result<models::LocalStorage> Run() const;
};

}  // namespace contexts::local::store_data
