// Deleting the entry of a name from the desktop client's key/value storage.
// Safe for concurrent use: one database write, no lock.
#pragma once

#include <string>

#include "apperrors/status.h"

namespace contexts::local::delete_data {

struct DeleteDataContext {
  std::string name;

  // Removes the entry named `name`; RecordNotFound ("The record you were
  // searching for was not found.") when there is none, or the store's
  // failure.
  apperrors::Status Run() const;
};

}  // namespace contexts::local::delete_data
