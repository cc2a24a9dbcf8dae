/*
 * Implements the session store on the `sessions` collection: it counts documents matching both
 * e-mail and token, deletes them all with an empty selector, and stores a user record as a
 * session.
 */
#include "repos/db/sessions_db.h"

#include "db/typed.h"
#include "models/bson_form.h"

namespace repos::db {

apperrors::Result<int64_t> SessionsDb::CountSessions(const std::string& email,
                                                     const std::string& token) const {
  return ::db::Count(kSessionsCollection, ::db::Document{{"email", email}, {"token", token}});
}

apperrors::Status SessionsDb::RemoveSessions() const {
  return ::db::DeleteAll(kSessionsCollection, {});
}

apperrors::Status SessionsDb::InsertSession(const models::User& user) const {
  return ::db::Upsert(kSessionsCollection, std::nullopt, user);
}

const SessionsDb& DefaultSessionsDb() {
  // Built on first use and never deleted.
  static const SessionsDb* const sessions = new SessionsDb();
  return *sessions;
}

}  // namespace repos::db
