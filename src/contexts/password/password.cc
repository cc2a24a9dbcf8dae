/*
 * Forwards password changes to the cloud service, and only in cloud mode; in any other mode
 * FailedPrecondition is returned before anything is sent. After the cloud accepts the user's own
 * new password, it is encrypted into a copy of the profile's user record and upserted locally. The
 * view-only change only sends, to a URL built by Fill from the configured pattern.
 */
#include "contexts/password/password.h"

#include "api/api.h"
#include "config/config.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "utils/cipher.h"

namespace contexts::password {
namespace {

// `pattern` with its one `placeholder` replaced by `value` in decimal.
std::string Fill(const std::string& pattern, std::string_view placeholder, int64_t value) {
  // Only the first occurrence is replaced, and a pattern without the placeholder is returned
  // unchanged. For example, "u/{team_user_id}/p" with 42 gives "u/42/p".
  const size_t at = pattern.find(placeholder);
  if (at == std::string::npos) return pattern;
  return pattern.substr(0, at) + std::to_string(value) + pattern.substr(at + placeholder.size());
}

}  // namespace

apperrors::Status ChangePassword(const PasswordRequest& request,
                                 const repos::db::UsersRepository& users, const std::string& key) {
  if (!current_user::ClientSettingsService().IsCloudMode()) {
    return apperrors::Status::FailedPrecondition(kOwnPasswordOfflineText);
  }
  apperrors::Status sent =
      api::Processor().Put(config::Api().ChangePassword, api::Body::Of(request));
  if (!sent.ok()) return api::ParseApiError(sent);

  const auto profile = current_user::GetProfile();
  // The record is copied so the profile held in the session keeps its password.
  models::User copy = profile->user;
  auto encrypted = utils::Encrypt(request.profile.user.password, key);
  // The cloud has already accepted the change, so an encryption failure stores an empty password
  // instead of failing the call.
  copy.password = encrypted.ok() ? *encrypted : "";
  users.UpsertUser(profile->user.email, copy).IgnoreError();  // the store logs it
  return apperrors::Status::Ok();
}

apperrors::Status ChangePasswordViewOnlyUser(const models::ViewOnlyTeamUser& team_user) {
  if (!current_user::ClientSettingsService().IsCloudMode()) {
    return apperrors::Status::FailedPrecondition(kViewOnlyPasswordOfflineText);
  }
  const std::string url =
      Fill(config::Api().ViewOnlyUserChangePassword, "{team_user_id}", team_user.id);
  apperrors::Status sent = api::Processor().Put(url, api::Body::Of(team_user));
  if (!sent.ok()) return api::ParseApiError(sent);
  return apperrors::Status::Ok();
}

}  // namespace contexts::password
