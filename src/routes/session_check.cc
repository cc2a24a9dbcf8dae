/*
 * Checks a desktop request's email and token headers against the session store, which is read only
 * when both headers are present.
 */
#include "routes/session_check.h"

namespace routes {

bool hasValidSession(const std::string& email, const std::string& token,
                     const repos::db::SessionsRepository& sessions) {
  apperrors::Result<int64_t> count = sessions.CountSessions(email, token);
  // A count of 0 or of 2 gives false alike, as does any error from the store.
  return count.ok() && *count == 1;
}

apperrors::Status IsAuthorized(const net::Request& request,
                               const repos::db::SessionsRepository& sessions) {
  const std::string email = request.headers.Get("X-User-Email");
  const std::string token = request.headers.Get("X-User-Token");
  if (email.empty() || token.empty()) {
    return apperrors::Status::Unauthenticated(std::string(kMissingAuthenticationText));
  }
  if (!hasValidSession(email, token, sessions)) {
    return apperrors::Status::Unauthenticated(std::string(kInvalidAuthenticationText));
  }
  return {};
}

}  // namespace routes
