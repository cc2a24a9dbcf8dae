/*
 * Implements the users store, keyed by e-mail in `users`, and the per-team camera records in
 * `sessions_cameras`; each method is one database call whose status or record it returns.
 */
#include "repos/db/users_db.h"

#include <optional>

#include "db/typed.h"
#include "models/bson_form.h"

namespace repos::db {

apperrors::Status UsersDb::UpsertUser(const std::string& email, const models::User& user) const {
  // Selecting on the e-mail replaces the stored user of that address instead of adding another.
  return ::db::Upsert(kUsersTable, std::optional<::db::Document>(::db::Document{{"email", email}}),
                      user);
}

apperrors::Result<models::User> UsersDb::FindUser(const std::string& email) const {
  models::User user;
  RETURN_IF_ERROR(::db::Find(kUsersTable, {{"email", email}}, &user));
  return user;
}

apperrors::Status UsersDb::DeleteTeamCamera(int64_t team_id) const {
  return ::db::Delete(kSessionsCamerasTable, {{"team_id", team_id}});
}

apperrors::Status UsersDb::InsertCamera(const models::Camera& camera) const {
  return ::db::Upsert(kSessionsCamerasTable, std::nullopt, camera);
}

const UsersDb& DefaultUsersDb() {
  static const UsersDb* const users = new UsersDb();
  return *users;
}

}  // namespace repos::db
