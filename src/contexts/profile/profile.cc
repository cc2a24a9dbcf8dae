/*
 * Membership caching writes each record through the given reference store. The view-only user
 * calls first check the asked team against the signed-in profile and the mode, then build the
 * team's path from the configured template and forward the request through the request processor.
 * Both view-only calls share that check and path helper, and both pass any request failure through
 * ParseApiError.
 */
#include "contexts/profile/profile.h"

#include <string>

#include "api/api.h"
#include "config/config.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"

namespace contexts::profile {
namespace {

// The view-only users' path of the profile's team.
std::string ViewOnlyUsersPath(int64_t team_id) {
  const std::string& path = config::Api().ViewOnlyUser;
  const std::string placeholder = "{team_id}";
  // Only the first "{team_id}" marker is replaced, and a path without one is returned as it is.
  // Example: a template "v1/teams/{team_id}/view_only_users" with team 7 gives
  // "v1/teams/7/view_only_users".
  const size_t at = path.find(placeholder);
  if (at == std::string::npos) return path;
  return path.substr(0, at) + std::to_string(team_id) + path.substr(at + placeholder.size());
}

// The profile's team id when `team_id` is it and the mode is "cloud"; the
// refusal otherwise.
apperrors::Result<int64_t> CheckTeamAndMode(int64_t team_id, const char* offline_text) {
  const int64_t own = current_user::GetProfile()->team_id;
  // The team is tested before the mode, so a wrong team gets kInvalidTeamText even when not in
  // "cloud" mode.
  if (team_id != own) return apperrors::Status::InvalidArgument(kInvalidTeamText);
  if (!current_user::ClientSettingsService().IsCloudMode()) {
    return apperrors::Status::FailedPrecondition(offline_text);
  }
  return own;
}

}  // namespace

apperrors::Status SaveTeamUsers(const std::vector<models::Team_User>& team_users,
                                const repos::db::ReferenceRepository& store) {
  for (const models::Team_User& team_user : team_users) {
    RETURN_IF_ERROR(store.UpsertTeamUser(team_user));
  }
  return apperrors::Status::Ok();
}

apperrors::Result<models::ViewOnlyTeamUser> CreateViewOnlyUser(
    const models::ViewOnlyTeamUser& team_user, int64_t team_id) {
  // On success `own` equals `team_id`; a refusal returns here before any request is built.
  ASSIGN_OR_RETURN(const int64_t own, CheckTeamAndMode(team_id, kCreateOfflineText));
  auto answer = api::Processor().Post<models::ViewOnlyTeamUserApiResponse>(
      ViewOnlyUsersPath(own), api::Body::Of(team_user));
  // Transport and status failures both come back as the user-facing error that ParseApiError
  // makes.
  if (!answer.ok()) return api::ParseApiError(answer.status());
  return answer->team_user;
}

apperrors::Result<std::optional<std::vector<models::ViewOnlyTeamUser>>> GetViewOnlyUsers(
    int64_t team_id) {
  // The same check as the create, with the list's own offline text.
  ASSIGN_OR_RETURN(const int64_t own, CheckTeamAndMode(team_id, kListOfflineText));
  auto answer = api::Processor().Get<models::ViewOnlyTeamUsersApiResponse>(ViewOnlyUsersPath(own),
                                                                           api::Body::None());
  if (!answer.ok()) return api::ParseApiError(answer.status());
  return answer->view_only_team_users;
}

}  // namespace contexts::profile
