// Caching the signed-in user's teams from the sign-in answer.
// Safe for concurrent use: one upsert per record, no lock.
#pragma once

#include <vector>

#include "apperrors/status.h"
#include "models/accounts.h"
#include "repos/db/reference_db.h"

namespace contexts::teams {

// Upserts each record by its id, in the list's order; stops at the first
// failure and returns it (the records before it stay stored). An empty
// list stores nothing.
apperrors::Status SaveTeams(
    const std::vector<models::Team>& records,
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

}  // namespace contexts::teams
