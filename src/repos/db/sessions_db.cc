#include "repos/db/sessions_db.h"

#include "db/db.h"

namespace repos::db {

apperrors::Result<int64_t> SessionsDb::CountSessions(const std::string& email,
                                                     const std::string& token) const {
  return ::db::Count(kSessionsCollection, ::db::Document{{"email", email}, {"token", token}});
}

const SessionsDb& DefaultSessionsDb() {
  static const SessionsDb* const sessions = new SessionsDb();
  return *sessions;
}

}  // namespace repos::db
