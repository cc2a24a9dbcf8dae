#include "routes/session_check.h"

#include "bsondoc/value.h"
#include "db/db.h"

namespace routes {

bool hasValidSession(const std::string& email, const std::string& token) {
  apperrors::Result<int64_t> count =
      db::Count("sessions", bsondoc::Document{{"email", email}, {"token", token}});
  return count.ok() && *count == 1;
}

apperrors::Status IsAuthorized(const net::Request& request) {
  const std::string email = request.headers.Get("X-User-Email");
  const std::string token = request.headers.Get("X-User-Token");
  if (email.empty() || token.empty()) {
    return apperrors::Status::Unauthenticated(std::string(kMissingAuthenticationText));
  }
  if (!hasValidSession(email, token)) {
    return apperrors::Status::Unauthenticated(std::string(kInvalidAuthenticationText));
  }
  return {};
}

}  // namespace routes
