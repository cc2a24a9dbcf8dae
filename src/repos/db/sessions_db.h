// SessionsDb: the desktop session (collection `sessions`, one document
// while someone is signed in: a copy of the signed-in user's record),
// written by sign-in and read by the desktop API's session check.
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "apperrors/status.h"
#include "models/accounts.h"

namespace repos::db {

inline constexpr char kSessionsCollection[] = "sessions";

// What callers need of the stored sessions; SessionsDb is the real one, a
// test may hand in another (repos/db/testing/fail_on_nth_call.h).
class SessionsRepository {
 public:
  virtual ~SessionsRepository() = default;

  // The number of session documents whose `email` and `token` equal these
  // texts exactly; the database's failure otherwise.
  virtual apperrors::Result<int64_t> CountSessions(const std::string& email,
                                                   const std::string& token) const = 0;
  // Removes every session document.
  virtual apperrors::Status RemoveSessions() const = 0;
  // Inserts `user` as a session document.
  virtual apperrors::Status InsertSession(const models::User& user) const = 0;
};

class SessionsDb final : public SessionsRepository {
 public:
  apperrors::Result<int64_t> CountSessions(const std::string& email,
                                           const std::string& token) const override;
  apperrors::Status RemoveSessions() const override;
  apperrors::Status InsertSession(const models::User& user) const override;
};

// The process's SessionsDb; it lives as long as the process.
const SessionsDb& DefaultSessionsDb();

}  // namespace repos::db
