// The cloud settings for the desktop client, as the last online sign-in
// stored them, with their defaults before any.
// Safe for concurrent use: one database read.
#pragma once

#include "apperrors/status.h"
#include "models/accounts.h"
#include "repos/db/reference_db.h"

namespace contexts::cloud_settings {

// The stored settings: 1000 plays per event, "record today only" off and
// empty texts, each replaced by the stored document's value where it holds
// that key. A read failure is returned.
apperrors::Result<models::CloudSettings> Get(
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

}  // namespace contexts::cloud_settings
