/*
 * Queries the code_types collection by sport, optionally also by name, and derives a sport's
 * default camera angle from the first code of its Angle type.
 */
#include "repos/db/code_types_db.h"

#include "db/typed.h"
#include "models/bson_form.h"

namespace repos::db {

apperrors::Result<std::vector<models::Code_Type>> CodeTypesDb::GetCodeTypes(
    int64_t sport_id) const {
  std::vector<models::Code_Type> types;
  RETURN_IF_ERROR(::db::Find(kCodeTypesTable, {{"sport_id", sport_id}}, &types));
  return types;
}

apperrors::Result<models::Code_Type> CodeTypesDb::GetCodeTypeByName(int64_t sport_id,
                                                                    const std::string& name) const {
  models::Code_Type type;
  RETURN_IF_ERROR(::db::Find(kCodeTypesTable, {{"sport_id", sport_id}, {"name", name}}, &type));
  return type;
}

// A read failure, a missing type and an empty code list all give 0. For example, an Angle type
// whose codes are stored as ids 7 then 9 yields 7.
int64_t CodeTypesDb::GetDefaultAngleId(int64_t sport_id) const {
  auto angle = GetCodeTypeByName(sport_id, "Angle");
  if (!angle.ok() || !angle->codes.has_value() || angle->codes->empty()) return 0;
  return angle->codes->front().id;
}

}  // namespace repos::db
