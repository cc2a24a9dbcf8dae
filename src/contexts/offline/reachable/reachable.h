// The test behind the LAN API's TeamId check: whether this machine may
// serve a LAN request made for a team.
// Safe for concurrent use; it reads the process-wide mode and profile.
#pragma once

#include <cstdint>

namespace contexts::offline::reachable {

// True only in "lanserver" mode, with someone signed in (the profile's
// e-mail is not empty) and `team_id` the signed-in team's id. May load the
// profile from the local database while its e-mail is empty.
bool ReachableForTeam(int64_t team_id);

}  // namespace contexts::offline::reachable
