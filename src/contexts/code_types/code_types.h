// The code types of a sport, with their codes: cached from the sign-in
// answer and read back for the desktop client's catalogue.
// Safe for concurrent use: one database call per record, no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "apperrors/status.h"
#include "models/accounts.h"
#include "repos/db/reference_db.h"

namespace contexts::code_types {

// Upserts each code type by id, in the list's order; the first failure is
// returned (the records before it stay stored).
apperrors::Status SaveCodeTypes(
    const std::vector<models::Code_Type>& code_types,
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

// The stored code types of the sport; an empty list when none.
apperrors::Result<std::vector<models::Code_Type>> Get(
    int64_t sport_id,
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

}  // namespace contexts::code_types
