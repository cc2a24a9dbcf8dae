/*
 * Reads an entry by passing the name to the repository and returning its result, errors included,
 * unchanged.
 */
#include "contexts/local/retrieve_data/retrieve_data.h"

namespace contexts::local::retrieve_data {

apperrors::Result<models::LocalStorage> RetrieveDataContext::Run() const {
  return storage.GetLocalStorage(name);
}

}  // namespace contexts::local::retrieve_data
