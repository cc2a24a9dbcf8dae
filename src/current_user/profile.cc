#include "current_user/profile.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "bsondoc/value.h"
#include "current_user/state_internal.h"
#include "db/connection.h"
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

std::string StringAt(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies the storage credentials of an "s3Credentials" value into `user`
// when the value is a JSON object (or null); other values change nothing.
void ApplyS3Credentials(const std::string& value, models::User* user) {
  nlohmann::json j = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() && !(j.is_null() && !j.is_discarded())) return;
  nlohmann::json creds = nlohmann::json::object();
  if (j.is_object()) {
    auto outer = j.find("credentials");
    if (outer != j.end() && outer->is_object()) {
      auto inner = outer->find("s3_credentials");
      if (inner != outer->end() && inner->is_object()) creds = *inner;
    }
  }
  user->s3_access_key_id = StringAt(creds, "access_key_id");
  user->s3_secret_access_key = StringAt(creds, "secret_access_key");
  user->s3_session_token = StringAt(creds, "session_token");
  user->s3_region = StringAt(creds, "s3_region");
  user->s3_image_bucket = StringAt(creds, "image_bucket");
  user->s3_video_bucket = StringAt(creds, "video_bucket");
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
