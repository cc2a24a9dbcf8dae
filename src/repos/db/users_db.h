// UsersDb: the users who signed in on this machine (collection `users`,
// one document per e-mail, the password kept encrypted for the offline
// sign-in), and this machine's registration as a camera of each team
// (collection `sessions_cameras`, one document per team).
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "apperrors/status.h"
#include "models/accounts.h"

namespace repos::db {

inline constexpr char kUsersTable[] = "users";
inline constexpr char kSessionsCamerasTable[] = "sessions_cameras";

// What the sign-in, password and camera use cases need of the store;
// UsersDb is the real one, a test may hand in another
// (repos/db/testing/fail_on_nth_call.h).
class UsersRepository {
 public:
  virtual ~UsersRepository() = default;

  // Replaces the user whose "email" is `email` by `user`, or inserts it.
  virtual apperrors::Status UpsertUser(const std::string& email,
                                       const models::User& user) const = 0;
  // The user whose "email" is exactly `email`; an empty record (empty
  // e-mail) when none is stored.
  virtual apperrors::Result<models::User> FindUser(const std::string& email) const = 0;

  // Removes the camera of team `team_id`; RecordNotFound when it has none.
  virtual apperrors::Status DeleteTeamCamera(int64_t team_id) const = 0;
  virtual apperrors::Status InsertCamera(const models::Camera& camera) const = 0;
};

class UsersDb final : public UsersRepository {
 public:
  apperrors::Status UpsertUser(const std::string& email, const models::User& user) const override;
  apperrors::Result<models::User> FindUser(const std::string& email) const override;
  apperrors::Status DeleteTeamCamera(int64_t team_id) const override;
  apperrors::Status InsertCamera(const models::Camera& camera) const override;
};

// The process's UsersDb; it lives as long as the process.
const UsersDb& DefaultUsersDb();

}  // namespace repos::db
