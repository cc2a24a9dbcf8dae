// Reading the value stored under a name in the desktop client's key/value
// storage.
// Safe for concurrent use: one database read, no lock.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/settings.h"
#include "repos/db/local_storage_db.h"

namespace contexts::local::retrieve_data {

struct RetrieveDataContext {
  std::string name;
  // Where the entry is read from; it outlives the context.
  const repos::db::LocalStorageRepository& storage = repos::db::DefaultLocalStorageDb();

  // The entry named `name`; RecordNotFound ("The record you were searching
  // for was not found.") when there is none, or the read's failure.
  apperrors::Result<models::LocalStorage> Run() const;
};

}  // namespace contexts::local::retrieve_data
