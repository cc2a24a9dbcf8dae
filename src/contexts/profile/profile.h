// The signed-in user's team: its memberships cached from the sign-in
// answer, and its view-only users, which the cloud service creates and
// lists (forwarded in "cloud" mode through the request layer).
// Safe for concurrent use: no state; it reads the process-wide mode and
// profile.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "apperrors/status.h"
#include "models/accounts.h"
#include "repos/db/reference_db.h"

namespace contexts::profile {

inline constexpr char kInvalidTeamText[] = "Invalid Team ID";
inline constexpr char kCreateOfflineText[] =
    "You must be connected to the cloud to create a view-only user.";
inline constexpr char kListOfflineText[] =
    "You must be connected to the cloud to perform this action.";

// Upserts each membership by id, in the list's order; the first failure is
// returned (the records before it stay stored).
apperrors::Status SaveTeamUsers(
    const std::vector<models::Team_User>& team_users,
    const repos::db::ReferenceRepository& store = repos::db::DefaultReferenceDb());

// For the profile's team only (kInvalidTeamText otherwise, tested before
// the mode), in "cloud" mode only: the record itself as a POST of
// "v1/teams/<team id>/view_only_users" (201 expected); the answer's
// "team_user". A refusal comes back through ParseApiError.
apperrors::Result<models::ViewOnlyTeamUser> CreateViewOnlyUser(
    const models::ViewOnlyTeamUser& team_user, int64_t team_id);

// The same checks, then a GET of that path (200 expected); the answer's
// "view_only_team_users" (none: nullopt).
apperrors::Result<std::optional<std::vector<models::ViewOnlyTeamUser>>> GetViewOnlyUsers(
    int64_t team_id);

}  // namespace contexts::profile
