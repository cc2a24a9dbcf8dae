#include "contexts/local/delete_data/delete_data.h"

#include "repos/db/local_storage_db.h"

namespace contexts::local::delete_data {

apperrors::Status DeleteDataContext::Run() const {
  return repos::db::LocalStorageDb().DeleteLocalStorage(name);
}

}  // namespace contexts::local::delete_data
