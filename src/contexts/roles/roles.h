// Caching the roles, with their permission ids, from the sign-in answer.
// Safe for concurrent use: one upsert per record, no lock.
#pragma once

#include <vector>

#include "apperrors/status.h"
#include "models/accounts.h"
#include "repos/db/reference_db.h"

namespace contexts::roles {

// Upserts each record by its id, in the list's order; stops at the first
// failure and returns it (the records before it stay stored). An empty
// list stores nothing.
apperrors::Status SaveRoles(
    const std::vector<models::Role>& records,
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

}  // namespace contexts::roles
