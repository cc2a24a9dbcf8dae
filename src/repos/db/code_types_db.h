// CodeTypesDb: the cached code types of a sport (collection `code_types`);
// the code type named "Angle" orders the camera angles.
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "models/accounts.h"

namespace repos::db {

inline constexpr char kCodeTypesTable[] = "code_types";

class CodeTypesDb {
 public:
  // Every code type of the sport (an empty list when none).
  apperrors::Result<std::vector<models::Code_Type>> GetCodeTypes(int64_t sport_id) const;
  // The sport's code type named `name`; an empty Code_Type, no error, when
  // it has none.
  apperrors::Result<models::Code_Type> GetCodeTypeByName(int64_t sport_id,
                                                         const std::string& name) const;
  // The id of the first stored code of the sport's "Angle" code type; 0
  // when there is no such type, it has no codes, or the read fails.
  int64_t GetDefaultAngleId(int64_t sport_id) const;
};

}  // namespace repos::db
