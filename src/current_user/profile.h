// The current profile: who is signed in, for which team, with which role,
// permissions and camera, and with which storage credentials. One
// process-wide CurrentUser, never stored whole: LoadFromDb assembles it
// from `sessions`, `team_users`, `roles`, `teams`, `sessions_cameras` and
// the application setting "s3Credentials".
// Safe for concurrent use. Loads are serialised by the profile load lock
// and a load installs its result whole, so a reader sees the values of one
// load. Lock order of the module (see client_settings.h): the mode lock,
// then the settings lock, then the profile locks; no profile lock is held
// while the settings lock is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/accounts.h"

namespace current_user {

struct CurrentUser {
  models::User user;
  int64_t team_id = 0;
  int64_t team_user_id = 0;
  int64_t role_id = 0;
  std::string role_name;
  std::vector<int64_t> permissions;
  int64_t camera_id = 0;
  std::string team_guid;
  int64_t ruleset_id = 0;  // 1 or 2 after a load
  std::string organization;

  friend bool operator==(const CurrentUser&, const CurrentUser&) = default;
};

// The profile. While its e-mail is empty (nobody signed in, or not loaded
// yet) it first runs LoadFromDb; otherwise it reads nothing. The record
// returned never changes.
std::shared_ptr<const CurrentUser> GetProfile();

// Assembles the profile from the local database and installs it. A read
// that fails or finds nothing is not reported: the session's user keeps
// its previous value (and so do the storage credentials when
// "s3Credentials" does not decode: not JSON, or a value of another kind
// where an object or a text belongs); the team, role and camera fields become
// empty, and the ruleset 1 unless the team's is 1 or 2.
void LoadFromDb();

// Installs an empty profile (start-up, before the mode is chosen), so that
// the next read loads it.
void ResetProfile();

}  // namespace current_user
