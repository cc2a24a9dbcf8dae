// Deleting the entry of a name from the desktop client's key/value storage.
// Safe for concurrent use: one database write, no lock.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "repos/db/local_storage_db.h"

namespace contexts::local::delete_data {

struct DeleteDataContext {
  std::string name;
  // Where the entry is removed from; it outlives the context.
  const repos::db::LocalStorageRepository& storage = repos::db::DefaultLocalStorageDb();

  // Removes the entry named `name`; RecordNotFound ("The record you were
  // searching for was not found.") when there is none, or the store's
  // failure.
  apperrors::Status Run() const;
};

}  // namespace contexts::local::delete_data
