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

// What callers need of the entries; LocalStorageDb is the real one, a test
// may hand in another (repos/db/testing/fail_on_nth_call.h).
class LocalStorageRepository {
 public:
  virtual ~LocalStorageRepository() = default;

  // The entry named `name`; RecordNotFound when there is none.
  virtual apperrors::Result<models::LocalStorage> GetLocalStorage(
      const std::string& name) const = 0;
  // Stores {name, value}, replacing the entry of that name; the entry as
  // written.
  virtual apperrors::Result<models::LocalStorage> SetLocalStorage(
      const std::string& name, const std::string& value) const = 0;
  // Removes the entry; RecordNotFound when there is none.
  virtual apperrors::Status DeleteLocalStorage(const std::string& name) const = 0;
};

class LocalStorageDb final : public LocalStorageRepository {
 public:
  apperrors::Result<models::LocalStorage> GetLocalStorage(const std::string& name) const override;
  apperrors::Result<models::LocalStorage> SetLocalStorage(const std::string& name,
                                                          const std::string& value) const override;
  apperrors::Status DeleteLocalStorage(const std::string& name) const override;
};

// The process's LocalStorageDb; it lives as long as the process.
const LocalStorageDb& DefaultLocalStorageDb();

}  // namespace repos::db
