// Log-safe copies of request and answer bodies: the values of secret
// members (passwords, tokens, S3 keys and secrets) are written as
// "[redacted]", at any depth of a JSON body.
// Pure functions: safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace api {

inline constexpr char kRedacted[] = "[redacted]";

// The body with every secret member's value replaced. A member is secret
// when its key, in lower case, contains "password", "token", "secret",
// "accesskey" or "access_key". A body that is not JSON is returned as it is.
std::string RedactSecrets(std::string_view body);

}  // namespace api
