/*
 * Parses the body as order-keeping JSON, so the copy lists members as they arrived, and walks it
 * depth first, replacing each secret member's value. A body that fails to parse, or is a bare
 * scalar, comes back unchanged.
 */
#include "api/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

namespace api {
namespace {

using Json = nlohmann::ordered_json;

// Takes the key by value so it can be lower-cased in place; the substring match makes "APIToken"
// and "S3SecretAccessKey" both secret.
bool IsSecretKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 5> kMarks = {"password", "token", "secret",
                                                             "accesskey", "access_key"};
  for (std::string_view mark : kMarks) {
    if (key.find(mark) != std::string::npos) return true;
  }
  return false;
}

void RedactIn(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // A null stays null, and a secret member's value is replaced whole, never walked into.
      if (IsSecretKey(key) && !member.is_null()) {
        member = kRedacted;
      } else {
        RedactIn(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) RedactIn(item);
  }
}

}  // namespace

std::string RedactSecrets(std::string_view body) {
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
    return std::string(body);
  }
  RedactIn(parsed);
  // Compact output; invalid UTF-8 is replaced instead of making dump throw.
  return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace api
