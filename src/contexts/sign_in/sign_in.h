// Sign-in of the desktop client's user: against the cloud service when it
// can be reached (which also refreshes the cached cloud settings,
// reference data, team memberships, camera registration and S3
// credentials) and against the user record kept in `users` otherwise;
// impersonation by the maker's administrators; and the last signed-in user
// for the sign-in screen. Every sign-in ends with finalizeLogin, which puts
// the profile, mode, online state, queues and device registry in line with
// the new user.
// Safe for concurrent use: sign-ins and impersonations run one at a time
// under one process-wide lock held for the whole run, so that `sessions`
// always ends with exactly one document. Passwords, tokens and
// credentials never reach a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "contexts/sign_in/background.h"
#include "models/accounts.h"
#include "models/fields.h"
#include "models/time.h"
#include "repos/db/local_storage_db.h"
#include "repos/db/reference_db.h"
#include "repos/db/sessions_db.h"
#include "repos/db/users_db.h"
#include "setup/environment/encryption_key.h"

namespace contexts::sign_in {

inline constexpr char kRefusalText[] =
    "Sorry, but the email and password combination that you entered does not match our "
    "records. If you continue to have trouble, please contact support.";
inline constexpr char kImpersonateOfflineText[] =
    "You must be connected to the cloud to impersonate";
inline constexpr char kNoLastUserText[] = "No last logged in user found";
inline constexpr char kNoPasswordText[] = "No password available for user";
inline constexpr char kLastUserStorageName[] = "signin.lastUsedUsername";

// The permission that lets a user's unsynced events be uploaded, and the
// one that makes this machine a camera of the team.
inline constexpr int64_t kUploadPermission = 101;
inline constexpr int64_t kCameraPermission = 104;

// The credentials of one sign-in, as typed; an impersonation sets only the
// e-mail.
struct Form {
  std::string Email;
  std::string Password;
};

// The cloud's answer to a sign-in or an impersonation.
struct Session {
  std::string authentication_token;
  models::User user;
  LV_VISIT_FIELDS(Session, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"AuthenticationToken", "authentication_token", "-"}, s.authentication_token);
    v(FieldInfo{"User", "user", "-"}, s.user);
  }
};
struct SessionResponse {
  Session session;
  std::optional<std::vector<models::Team>> teams;
  std::optional<std::vector<models::Role>> roles;
  std::optional<std::vector<models::Permission>> permissions;
  std::optional<std::vector<models::Sport>> sports;
  models::SessionSettings settings;
  LV_VISIT_FIELDS(SessionResponse, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Session", "session", "-"}, s.session);
    v(FieldInfo{"Teams", "teams", "-"}, s.teams);
    v(FieldInfo{"Roles", "roles", "-"}, s.roles);
    v(FieldInfo{"Permissions", "permissions", "-"}, s.permissions);
    v(FieldInfo{"Sports", "sports", "-"}, s.sports);
    v(FieldInfo{"Settings", "settings", "-"}, s.settings);
  }
};

// The stores, queues and key a sign-in works with: the process's own
// unless a test hands in others.
struct Dependencies {
  const repos::db::UsersRepository& users = repos::db::DefaultUsersDb();
  const repos::db::SessionsRepository& sessions = repos::db::DefaultSessionsDb();
  const repos::db::ReferenceRepository& reference = repos::db::DefaultReferenceDb();
  const repos::db::LocalStorageRepository& local_storage = repos::db::DefaultLocalStorageDb();
  const Background& background = DefaultBackground();
  // The deployment's password key.
  std::string key = setup::environment::EncryptionKey();
};

class Context {
 public:
  explicit Context(const Form& form, Dependencies deps = {}) : form_(form), deps_(deps) {}

  // Pauses the event upload queue, sets the mode "cloud", then signs in
  // online when the cloud can be reached and offline otherwise; on success
  // runs finalizeLogin and returns the signed-in user with its new local
  // token. A failure is returned with nothing of finalizeLogin run (the
  // queue stays paused, the mode "cloud").
  apperrors::Result<models::User> Go() const;

  // Signs the profile's administrator in as user `user_id`: refused with
  // kImpersonateOfflineText (nothing changed) when the cloud cannot be
  // reached; otherwise sets the mode "cloud", asks the cloud with the
  // profile's e-mail and API token, stores the answer as an online sign-in
  // does (the impersonated user's stored password is empty) and runs
  // finalizeLogin, whose mode is chosen for the user the cloud returned.
  apperrors::Result<models::User> Impersonate(int64_t user_id) const;

 private:
  apperrors::Result<models::User> loginOnline() const;
  apperrors::Result<models::User> loginOffline() const;
  apperrors::Result<models::User> getUserFromSessionResponse(const SessionResponse& response) const;
  apperrors::Status saveCloudSettings(const models::SessionSettings& settings) const;
  apperrors::Result<models::User> save_user(models::User user) const;
  apperrors::Status populate_database(const SessionResponse& response) const;
  apperrors::Result<models::User> finalizeLogin(const models::User& user, bool online) const;

  const Form& form_;
  Dependencies deps_;
};

// The last signed-in user: the e-mail of the storage entry
// kLastUserStorageName in lower case, that user's decrypted stored
// password and the expiry date of their team (null when it has none or it
// is not a date). kNoLastUserText without the entry (or with an empty
// one), kNoPasswordText without a stored password; read and decryption
// failures are returned.
apperrors::Result<models::LastLoggedInUser> GetLastLoggedInUser(const Dependencies& deps = {});

// A team's expiry date text ("YYYY-MM-DD") as midnight UTC of that date;
// nullopt when it is empty, not such a date, or the zero date.
std::optional<models::Time> ExpiryDate(const std::string& text);

// Waits until the background registration tasks of earlier sign-ins have
// ended (tear-down, tests).
void JoinBackgroundTasks();

}  // namespace contexts::sign_in
