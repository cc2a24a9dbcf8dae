/*
 * Builds the one-line log text of a User. Plain fields are written as key="value" and separated by
 * spaces, while secrets show only whether they are empty. operator<< writes the same text.
 * GenerateNewToken overwrites the token with whatever the generator returns.
 */
#include "models/accounts.h"

#include <ostream>

namespace models {
namespace {

void AppendField(std::string* out, std::string_view key, std::string_view value) {
  // A space goes before every field but the first. For example, key user_id with value 42 appends
  // user_id="42", and the value is copied as-is.
  if (!out->empty()) out->push_back(' ');
  out->append(key);
  out->push_back('=');
  out->push_back('"');
  out->append(value);
  out->push_back('"');
}

// Secrets show only whether they are there.
void AppendSecret(std::string* out, std::string_view key, const std::string& value) {
  if (!out->empty()) out->push_back(' ');
  out->append(key);
  // The secret's text is never appended, only an unquoted marker.
  out->append(value.empty() ? "=<empty>" : "=<set>");
}

}  // namespace

void User::GenerateNewToken(const std::function<std::string()>& generate_guid) {
  // The generator's result is stored unchecked, and any earlier token is replaced.
  token = generate_guid();
}

std::string User::LogForm() const {
  std::string out;
  AppendField(&out, "email", email);
  AppendSecret(&out, "password", password);
  AppendSecret(&out, "api_token", api_token);
  AppendField(&out, "first_name", first_name);
  AppendField(&out, "last_name", last_name);
  AppendSecret(&out, "token", token);
  AppendField(&out, "user_id", std::to_string(user_id));
  AppendField(&out, "quendal_admin", quendal_admin ? "true" : "false");
  AppendField(&out, "s3_access_key_id", s3_access_key_id);
  AppendField(&out, "s3_image_bucket", s3_image_bucket);
  AppendField(&out, "s3_region", s3_region);
  AppendSecret(&out, "s3_secret_access_key", s3_secret_access_key);
  AppendSecret(&out, "s3_session_token", s3_session_token);
  AppendField(&out, "s3_video_bucket", s3_video_bucket);
  AppendField(&out, "cdn_url", cdn_url);
  // Shows the count, or null when absent, so an empty list (0) stays distinct from a missing one.
  AppendField(&out, "team_users", team_users ? std::to_string(team_users->size()) : "null");
  return "User{" + out + "}";
}

std::ostream& operator<<(std::ostream& os, const User& user) { return os << user.LogForm(); }

}  // namespace models
