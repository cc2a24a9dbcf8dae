/*
 * Upserts each permission record in order, stopping at the first failing upsert and returning its
 * status; the records before it stay written.
 */
#include "contexts/permissions/permissions.h"

namespace contexts::permissions {

apperrors::Status SavePermissions(const std::vector<models::Permission>& records,
                                  const repos::db::ReferenceRepository& store) {
  for (const models::Permission& record : records) RETURN_IF_ERROR(store.UpsertPermission(record));
  return apperrors::Status::Ok();
}

}  // namespace contexts::permissions
