/*
 * Deletes an entry by passing the name to the repository and returning its status unchanged.
 */
#include "contexts/local/delete_data/delete_data.h"

namespace contexts::local::delete_data {

apperrors::Status DeleteDataContext::Run() const { return storage.DeleteLocalStorage(name); }

}  // namespace contexts::local::delete_data
