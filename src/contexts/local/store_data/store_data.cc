#include "contexts/local/store_data/store_data.h"

#include "repos/db/local_storage_db.h"

namespace contexts::local::store_data {

apperrors::Result<models::LocalStorage> StoreDataContext::Run() const {
  return repos::db::LocalStorageDb().SetLocalStorage(name, value);
}

}  // namespace contexts::local::store_data
