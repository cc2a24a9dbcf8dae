/*
 * Caches roles by upserting each one through the given store, stopping at the first failure.
 */
#include "contexts/roles/roles.h"

namespace contexts::roles {

apperrors::Status SaveRoles(const std::vector<models::Role>& records,
                            const repos::db::ReferenceRepository& store) {
  for (const models::Role& record : records) RETURN_IF_ERROR(store.UpsertRole(record));
  return apperrors::Status::Ok();
}

}  // namespace contexts::roles
