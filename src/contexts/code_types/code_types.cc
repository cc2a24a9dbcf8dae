/*
 * Stores and reads code types through the reference repository, with no transaction spanning a
 * list.
 */
#include "contexts/code_types/code_types.h"

namespace contexts::code_types {

apperrors::Status SaveCodeTypes(const std::vector<models::Code_Type>& code_types,
                                const repos::db::ReferenceRepository& store) {
  // RETURN_IF_ERROR stops at the first failing upsert, leaving earlier ones stored.
  for (const models::Code_Type& type : code_types) RETURN_IF_ERROR(store.UpsertCodeType(type));
  return apperrors::Status::Ok();
}

apperrors::Result<std::vector<models::Code_Type>> Get(int64_t sport_id,
                                                      const repos::db::ReferenceRepository& store) {
  return store.GetCodeTypes(sport_id);
}

}  // namespace contexts::code_types
