// The desktop API's session check: the request's X-User-Email and
// X-User-Token must name the one stored session (read through the sessions
// repository; collection `sessions`, keys `email` and `token`, written by
// sign-in). No cache: every check reads the store.
// Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "net/http.h"
#include "repos/db/sessions_db.h"

namespace routes {

inline constexpr std::string_view kMissingAuthenticationText = "Missing Authentication";
inline constexpr std::string_view kInvalidAuthenticationText = "Invalid Authentication";

// No error when the first values of X-User-Email and X-User-Token are both
// present and not empty and exactly one session of `sessions` holds both,
// compared exactly. Otherwise Unauthenticated: kMissingAuthenticationText
// for a missing or empty header (the store is not read then),
// kInvalidAuthenticationText for no match, more than one match or a failed
// count.
apperrors::Status IsAuthorized(
    const net::Request& request,
    const repos::db::SessionsRepository& sessions = repos::db::DefaultSessionsDb());

// True when exactly one session of `sessions` holds `email` and `token`;
// false also when the count fails.
bool hasValidSession(
    const std::string& email, const std::string& token,
    const repos::db::SessionsRepository& sessions = repos::db::DefaultSessionsDb());

}  // namespace routes
