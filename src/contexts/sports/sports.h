// The sports of the sign-in answer: cached (id and name) and read back for
// the desktop client's catalogue.
// Safe for concurrent use: one database call per record, no lock.
#pragma once

#include <vector>

#include "apperrors/status.h"
#include "models/accounts.h"
#include "repos/db/reference_db.h"

namespace contexts::sports {

// Upserts each sport by id, in the list's order; the first failure is
// returned (the sports before it stay stored).
apperrors::Status SaveSports(
    const std::vector<models::Sport>& sports,
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

// Every stored sport, without code types and event types (null lists).
apperrors::Result<std::vector<models::Sport>> GetSports(
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

}  // namespace contexts::sports
