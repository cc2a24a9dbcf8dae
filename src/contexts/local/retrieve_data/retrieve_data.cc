#include "contexts/local/retrieve_data/retrieve_data.h"

#include "repos/db/local_storage_db.h"

namespace contexts::local::retrieve_data {

apperrors::Result<models::LocalStorage> RetrieveDataContext::Run() const {
  return repos::db::LocalStorageDb().GetLocalStorage(name);
}

}  // namespace contexts::local::retrieve_data
