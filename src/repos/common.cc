/*
 * Reads the team id from the current user's profile on every call.
 */
#include "repos/common.h"

#include "current_user/profile.h"

namespace repos {

int64_t Common::GetTeamID() const { return current_user::GetProfile()->team_id; }

}  // namespace repos
