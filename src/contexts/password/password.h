// Password changes, done by the cloud service and forwarded to it in
// "cloud" mode through the request layer: the signed-in user's own
// password (then also re-encrypted in the user record kept for the offline
// sign-in) and a view-only user's.
// Safe for concurrent use: no state; it reads the process-wide mode and
// profile.
#pragma once

#include <string>

#include "apperrors/status.h"
#include "models/accounts.h"
#include "models/fields.h"
#include "repos/db/users_db.h"
#include "setup/environment/encryption_key.h"

namespace contexts::password {

inline constexpr char kOwnPasswordOfflineText[] =
    "You must be connected to the cloud to change your password.";
inline constexpr char kViewOnlyPasswordOfflineText[] =
    "You must be connected to the cloud to change the view-only user password.";

// The three password texts of a change.
struct PasswordFields {
  std::string current_password;
  std::string password;  // the new one
  std::string password_confirmation;

  LV_VISIT_FIELDS(PasswordFields, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"CurrentPassword", "current_password", "-"}, s.current_password);
    v(FieldInfo{"Password", "password", "-"}, s.password);
    v(FieldInfo{"PasswordConfirmation", "password_confirmation", "-"}, s.password_confirmation);
  }
};

struct PasswordUser {
  PasswordFields user;
  LV_VISIT_FIELDS(PasswordUser, s, v) { v(models::FieldInfo{"User", "user", "-"}, s.user); }
};

// The cloud body {"profile": {"user": fields}}.
struct PasswordRequest {
  PasswordUser profile;
  LV_VISIT_FIELDS(PasswordRequest, s, v) {
    v(models::FieldInfo{"Profile", "profile", "-"}, s.profile);
  }
};

// The own password: refused outside "cloud" mode (nothing sent), else a
// PUT of "v1/profile/password" (204 expected; a refusal comes back through
// ParseApiError). Once the cloud accepted it, the profile's user record
// with the new password encrypted under `key` (empty when encryption
// fails; the deployment's key unless a test gives one) is upserted into `users` by the profile's
// e-mail; a failure of that write is only logged by the store. The session copy and the profile
// keep their password.
apperrors::Status ChangePassword(
    const PasswordRequest& request,
    const repos::db::UsersRepository& users = repos::db::DefaultUsersDb(),
    const std::string& key = setup::environment::EncryptionKey());

// A view-only user's password: refused outside "cloud" mode, else the
// record itself as a PUT of "v1/view_only_team_users/<record id>/password"
// (204 expected; a refusal through ParseApiError).
apperrors::Status ChangePasswordViewOnlyUser(const models::ViewOnlyTeamUser& team_user);

}  // namespace contexts::password
