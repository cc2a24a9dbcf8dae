#include "current_user/profile.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "bsondoc/value.h"
#include "current_user/state_internal.h"
#include "db/connection.h"
#include "mapdecode/keys.h"
#include "models/bson_form.h"
#include "models/settings.h"

namespace current_user {
namespace {

using bsondoc::Document;

// The first document matching `selector`, or nullopt (also when the read
// fails, which the profile does not report).
std::optional<Document> First(db::Connection* conn, const char* collection,
                              const Document& selector) {
  if (conn == nullptr) return std::nullopt;
  auto found = conn->FindFirst(collection, selector);
  if (!found.ok()) return std::nullopt;
  return *found;
}

template <class T>
T Read(db::Connection* conn, const char* collection, const Document& selector) {
  T record{};
  if (auto doc = First(conn, collection, selector)) models::FromDocument(*doc, &record);
  return record;
}

// The member of an object under exactly `key`, else the first whose key
// equals it ignoring letter case; null when there is none.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (const auto& [name, value] : object.items()) {
    if (mapdecode::EqualFold(name, key)) return &value;
  }
  return nullptr;
}

// The object under `key` of `object`: an empty one when absent or null,
// nullopt when it is of another kind (the value does not decode).
std::optional<nlohmann::json> ObjectAt(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = Member(object, key);
  if (member == nullptr || member->is_null()) return nlohmann::json::object();
  if (!member->is_object()) return std::nullopt;
  return *member;
}

// The storage credentials an "s3Credentials" value holds, decoded as its
// record: nullopt when it does not decode (not JSON, or a value of another
// kind where an object or a text belongs). Null, absent keys and null
// members give empty texts.
std::optional<std::array<std::string, 6>> DecodeS3Credentials(const std::string& value) {
  const nlohmann::json j = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  std::array<std::string, 6> fields;
  if (j.is_null()) return fields;
  const std::optional<nlohmann::json> outer = ObjectAt(j, "credentials");
  if (!outer) return std::nullopt;
  const std::optional<nlohmann::json> inner = ObjectAt(*outer, "s3_credentials");
  if (!inner) return std::nullopt;
  const char* const keys[] = {"access_key_id", "secret_access_key", "session_token",
                              "s3_region",     "image_bucket",      "video_bucket"};
  for (size_t i = 0; i < fields.size(); ++i) {
    const nlohmann::json* member = Member(*inner, keys[i]);
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    fields[i] = member->get<std::string>();
  }
  return fields;
}

// Copies the storage credentials of an "s3Credentials" value into `user`
// when the value decodes; otherwise `user` keeps the ones it has.
void ApplyS3Credentials(const std::string& value, models::User* user) {
  const auto fields = DecodeS3Credentials(value);
  if (!fields) return;
  user->s3_access_key_id = (*fields)[0];
  user->s3_secret_access_key = (*fields)[1];
  user->s3_session_token = (*fields)[2];
  user->s3_region = (*fields)[3];
  user->s3_image_bucket = (*fields)[4];
  user->s3_video_bucket = (*fields)[5];
}

CurrentUser Assemble(const CurrentUser& previous) {
  auto copy = db::CopySession();
  db::Connection* conn = copy.ok() ? &*copy : nullptr;

  CurrentUser p;
  p.user = previous.user;
  if (auto session = First(conn, "sessions", Document{})) {
    p.user = models::User{};
    models::FromDocument(*session, &p.user);
  }
  auto team_user = Read<models::Team_User>(conn, "team_users", {{"user_id", p.user.user_id}});
  p.team_id = team_user.team_id;
  p.team_user_id = team_user.id;
  p.role_id = team_user.role_id;

  auto role = Read<models::Role>(conn, "roles", {{"id", p.role_id}});
  p.role_name = role.name;
  p.permissions = role.permissions.value_or(std::vector<int64_t>{});

  auto team = Read<models::Team>(conn, "teams", {{"id", p.team_id}});
  p.team_guid = team.guid;
  p.organization = team.organization;
  p.ruleset_id = (team.ruleset_id == 1 || team.ruleset_id == 2) ? team.ruleset_id : 1;

  auto camera = Read<models::Camera>(conn, "sessions_cameras", {{"team_id", p.team_id}});
  p.camera_id = camera.id;

  auto s3 = Read<models::AppSetting>(conn, "app_settings",
                                     {{"name", std::string(models::kS3CredentialsSetting)}});
  ApplyS3Credentials(s3.value, &p.user);
  return p;
}

std::shared_ptr<const CurrentUser> LoadLocked(internal::ModuleState& s)
    REQUIRES(s.profile_load_mu) {
  std::shared_ptr<const CurrentUser> previous;
  {
    concurrency::MutexLock lock(s.profile_mu);
    previous = s.profile;
  }
  auto loaded = std::make_shared<const CurrentUser>(Assemble(*previous));
  concurrency::MutexLock lock(s.profile_mu);
  s.profile = loaded;
  return loaded;
}

}  // namespace

std::shared_ptr<const CurrentUser> GetProfile() {
  internal::ModuleState& s = internal::State();
  {
    concurrency::MutexLock lock(s.profile_mu);
    if (!s.profile->user.email.empty()) return s.profile;
  }
  concurrency::MutexLock load(s.profile_load_mu);
  {
    // Another reader may have loaded it meanwhile.
    concurrency::MutexLock lock(s.profile_mu);
    if (!s.profile->user.email.empty()) return s.profile;
  }
  return LoadLocked(s);
}

void LoadFromDb() {
  internal::ModuleState& s = internal::State();
  concurrency::MutexLock load(s.profile_load_mu);
  LoadLocked(s);
}

void ResetProfile() {
  internal::ModuleState& s = internal::State();
  concurrency::MutexLock load(s.profile_load_mu);
  concurrency::MutexLock lock(s.profile_mu);
  s.profile = std::make_shared<const CurrentUser>();
}

}  // namespace current_user
