// The desktop API's session check: the request's X-User-Email and
// X-User-Token must name the one stored session (collection `sessions`,
// keys `email` and `token`, written by sign-in). No cache: every check
// reads the collection.
// Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "apperrors/status.h"
#include "net/http.h"

namespace routes {

inline constexpr std::string_view kMissingAuthenticationText = "Missing Authentication";
inline constexpr std::string_view kInvalidAuthenticationText = "Invalid Authentication";

// No error when the first values of X-User-Email and X-User-Token are both
// present and not empty and exactly one session document holds both,
// compared exactly. Otherwise Unauthenticated: kMissingAuthenticationText
// for a missing or empty header, kInvalidAuthenticationText for no match,
// more than one match or a failed count.
apperrors::Status IsAuthorized(const net::Request& request);

// True when exactly one session document holds `email` and `token`; false
// also when the count fails.
bool hasValidSession(const std::string& email, const std::string& token);

}  // namespace routes
