/*
 * Stores an entry by passing the name and value to the repository's set call, returning its result
 * unchanged.
 */
#include "contexts/local/store_data/store_data.h"

namespace contexts::local::store_data {

apperrors::Result<models::LocalStorage> StoreDataContext::Run() const {
  return storage.SetLocalStorage(name, value);
}

}  // namespace contexts::local::store_data
