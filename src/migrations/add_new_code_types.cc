/*
 * Inserts four code types, ids 6 to 9, each with three codes built from one pattern, into
 * "code_types". Inserts are keyed on id, so a rerun skips types already there. Any other failure
 * stops the loop with one fixed error and leaves earlier types in place.
 */
#include <vector>

#include "apperrors/store_errors.h"
#include "db/typed.h"
#include "logging/plain_log.h"
#include "migrations/migrations.h"
#include "models/accounts.h"
#include "models/bson_form.h"

namespace migrations {
namespace {

models::Code_Type CodeType(int64_t id, const char* name, int64_t first_code,
                           const char* middle_name, const char* middle_abbreviation) {
  // Example: CodeType(8, "Offensive Strength", 25, "Balanced", "B") gives codes 25 "Left", 26
  // "Balanced" and 27 "Right", each carrying type id 8 and, last, 1, 2 and 3.
  std::vector<models::Code> codes = {
      {first_code, "Left", "L", id, 1},
      {first_code + 1, middle_name, middle_abbreviation, id, 2},
      {first_code + 2, "Right", "R", id, 3},
  };
  return models::Code_Type{id, name, 1, std::move(codes)};
}

std::vector<models::Code_Type> NewCodeTypes() {
  // The first codes 19, 22, 25 and 28 step by three, so the four types take codes 19 to 30 with no
  // overlap.
  return {
      CodeType(6, "Play Hash", 19, "Middle", "M"),
      CodeType(7, "Play Direction", 22, "Middle", "M"),
      CodeType(8, "Offensive Strength", 25, "Balanced", "B"),
      CodeType(9, "Defensive Strength", 28, "Balanced", "B"),
  };
}

}  // namespace

apperrors::Status AddNewCodeTypes() {
  for (const models::Code_Type& type : NewCodeTypes()) {
    apperrors::Status s = db::InsertUnique("code_types", db::Document{{"id", type.id}}, type);
    // An existing id is logged and skipped instead of failing the migration.
    if (apperrors::IsAlreadyExists(s)) {
      logging::PlainLog(s.message());
      continue;
    }
    if (!s.ok()) {
      return apperrors::Status::Internal(
          "The migration to add the new code types and codes has failed.");
    }
  }
  return apperrors::Status::Ok();
}

}  // namespace migrations
