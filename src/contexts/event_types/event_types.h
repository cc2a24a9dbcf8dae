// The event types of a sport: cached from the sign-in answer and read back
// for the desktop client's catalogue.
// Safe for concurrent use: one database call per record, no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "apperrors/status.h"
#include "models/accounts.h"
#include "repos/db/reference_db.h"

namespace contexts::event_types {

// Upserts each event type by id, in the list's order; the first failure is
// returned (the records before it stay stored).
apperrors::Status SaveEventTypes(
    const std::vector<models::EventType>& event_types,
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

// The stored event types of the sport; an empty list when none.
apperrors::Result<std::vector<models::EventType>> GetEventTypes(
    int64_t sport_id,
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

}  // namespace contexts::event_types
