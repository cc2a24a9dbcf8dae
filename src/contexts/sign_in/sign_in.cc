/*
 * Signs a user in, online against the cloud's session endpoint or offline against the stored user
 * and its encrypted password, and impersonates another user; every successful path ends in
 * finalizeLogin. An online answer goes through getUserFromSessionResponse: cloud settings
 * replaced, the user saved with a new token and session, then the reference data cached by
 * populate_database, which also runs camera registration and a credential refresh on a shared
 * thread group and waits for their results. A process-wide mutex lets only one sign-in or
 * impersonation run at a time. GetLastLoggedInUser reads back the remembered e-mail with its
 * decrypted password and its team's expiry date.
 */
#include "contexts/sign_in/sign_in.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "api/api.h"
#include "api/redact.h"
#include "apperrors/store_errors.h"
#include "concurrency/channel.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "config/config.h"
#include "contexts/camera/camera.h"
#include "contexts/code_types/code_types.h"
#include "contexts/event_types/event_types.h"
#include "contexts/permissions/permissions.h"
#include "contexts/profile/profile.h"
#include "contexts/roles/roles.h"
#include "contexts/sports/sports.h"
#include "contexts/teams/teams.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "logging/log.h"
#include "mapdecode/json_to_struct.h"
#include "repos/api/events/events_api.h"
#include "repos/api/online_status.h"
#include "services/angles.h"
#include "services/device_registry.h"
#include "utils/cipher.h"
#include "utils/guid.h"

namespace contexts::sign_in {
namespace {

// One sign-in or impersonation at a time, for the whole run.
concurrency::Mutex sign_in_mu;

// The owner of the two background registration tasks: a sign-in may
// return before they end, and they then finish on their own.
concurrency::ThreadGroup& BackgroundTasks() {
  // Never destroyed, so tasks still running after a sign-in returns keep their group;
  // JoinBackgroundTasks waits for them.
  static auto* const tasks = new concurrency::ThreadGroup();
  return *tasks;
}

// Lowercases ASCII letters byte by byte; the users store is looked up by the lowered e-mail.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool HasPermission(int64_t permission) {
  return services::PermissionService().HasPermission(permission);
}

// Sends `request` directly to the cloud (no mode, online or status test of
// the request layer), expects 201 and decodes the answer. `api_model` is
// the request body logged with a failure ("" for none: a sign-in body
// holds the password).
apperrors::Result<SessionResponse> PerformSessionRequest(const api::JsonRequest& request,
                                                         const std::string& api_model) {
  // Only the URL and, when given, the body are logged; a non-201 answer's body is logged as a
  // redacted excerpt.
  logging::Fields fields{{"url", logging::V(request.Url)}};
  if (!api_model.empty()) fields["apiModel"] = logging::V(api_model);
  auto answer = api::CloudManager().PerformRequest(request);
  if (!answer.ok()) {
    logging::WithFields(fields).Error("API request failed ", answer.status().message());
    return answer.status();
  }
  if (answer->StatusCode != 201) {
    fields["statusCode"] = logging::Value(int64_t{answer->StatusCode});
    fields["expectingStatusCode"] = logging::Value(int64_t{201});
    fields["body"] = logging::V(logging::Excerpt(api::RedactSecrets(answer->Body)));
    logging::WithFields(fields).Error("API request status code failed");
    // The raw answer body becomes the error's message.
    return apperrors::Status::FailedPrecondition(answer->Body);
  }
  SessionResponse response;
  // Keys are matched by name, not as JSON paths; a decode failure goes through ParseApiError like
  // a request failure.
  apperrors::Status read = mapdecode::JSONToStruct(answer->Body, &response, /*use_jpath=*/false);
  if (!read.ok()) return api::ParseApiError(read);
  return response;
}

// `month` must be 1 to 12, which ExpiryDate checks first. Leap rule: 2024 and 2000 are leap years
// and 1900 is not, so February 1900 has 28 days.
int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<models::Time> ExpiryDate(const std::string& text) {
  // Only "YYYY-MM-DD" with digits in the eight places is read; "2030-02-29" is refused because
  // 2030 is not a leap year, while "2028-02-29" passes.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  models::CivilTime civil;
  // The digit checks above keep these conversions from throwing.
  civil.year = std::stoll(text.substr(0, 4));
  civil.month = std::stoi(text.substr(5, 2));
  civil.day = std::stoi(text.substr(8, 2));
  if (civil.month < 1 || civil.month > 12 || civil.day < 1 ||
      civil.day > DaysIn(civil.year, civil.month)) {
    return std::nullopt;
  }
  const models::Time date = models::Time::FromCivil(civil);
  // A date that FromCivil turns into the zero time counts as no date.
  if (date.IsZero()) return std::nullopt;
  return date;
}

void JoinBackgroundTasks() { BackgroundTasks().Join(); }

apperrors::Result<models::User> Context::Go() const {
  // Held until finalizeLogin returns, so the mode, queues and stored session of two sign-ins never
  // interleave.
  concurrency::MutexLock lock(sign_in_mu);
  // The event queue is paused before anything changes; finalizeLogin releases it only for a user
  // who may upload.
  deps_.background.PauseEventQueue();
  // Cloud mode is set for the sign-in itself; finalizeLogin then sets the user's own mode through
  // InitServerModeFor.
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
  const bool online = repos::api::OnlineStatus().CanReachCloud();
  // The offline path is taken only when the cloud cannot be reached; an offline refusal is not
  // retried online.
  ASSIGN_OR_RETURN(models::User user, online ? loginOnline() : loginOffline());
  return finalizeLogin(user, online);
}

apperrors::Result<models::User> Context::Impersonate(int64_t user_id) const {
  concurrency::MutexLock lock(sign_in_mu);
  // Impersonation needs the cloud: unlike Go, it has no offline path.
  if (!repos::api::OnlineStatus().CanReachCloud()) {
    return apperrors::Status::FailedPrecondition(kImpersonateOfflineText);
  }
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
  const auto profile = current_user::GetProfile();
  api::JsonRequest request;
  request.Verb = "POST";
  request.Url = config::Api().Impersonations;
  // Built by hand; user_id is a number, so nothing needs escaping. For user 42 the body is
  // {"impersonation":{"user_id":42}}.
  request.Data = R"({"impersonation":{"user_id":)";
  request.Data += std::to_string(user_id);
  request.Data += "}}";
  // The request is authenticated as the user signed in now.
  request.Email = profile->user.email;
  request.Token = profile->user.api_token;
  // This body holds no secret, so it is passed for logging.
  ASSIGN_OR_RETURN(const SessionResponse response, PerformSessionRequest(request, request.Data));
  ASSIGN_OR_RETURN(models::User user, getUserFromSessionResponse(response));
  return finalizeLogin(user, /*online=*/true);
}

apperrors::Result<models::User> Context::loginOnline() const {
  api::JsonRequest request;
  request.Verb = "POST";
  request.Url = config::Api().SignIn;
  // Written with the JSON writer so that the e-mail and password are escaped.
  models::JsonWriter body;
  body.BeginObject();
  body.Key("user");
  body.BeginObject();
  body.Key("email");
  body.String(form_.Email);
  body.Key("password");
  body.String(form_.Password);
  body.EndObject();
  body.EndObject();
  request.Data = body.Take();
  // The empty logging body keeps the password out of the log.
  ASSIGN_OR_RETURN(const SessionResponse response, PerformSessionRequest(request, ""));
  return getUserFromSessionResponse(response);
}

apperrors::Result<models::User> Context::getUserFromSessionResponse(
    const SessionResponse& response) const {
  // Settings are replaced first; a failure here returns before any user or session is written.
  RETURN_IF_ERROR(saveCloudSettings(response.settings));
  models::User user = response.session.user;
  // The token and CDN URL come from the answer's session and settings, not from the user record.
  user.api_token = response.session.authentication_token;
  user.cdn_url = response.settings.playback_cdn_url;
  // Any password in the answer is dropped; only the typed password, encrypted with the key, is
  // stored, and an empty typed password stores none.
  user.password.clear();
  if (!form_.Password.empty()) {
    auto encrypted = utils::Encrypt(form_.Password, deps_.key);
    if (encrypted.ok()) {
      user.password = *encrypted;
    } else {
      // An encryption failure is logged, not returned: the user is saved without a password, and
      // offline sign-in then refuses that user.
      logging::WithFields({{"user", logging::V(user.email)}})
          .Error("Password encryption failed ", encrypted.status().message());
    }
  }
  // The user returned carries the newly generated token.
  ASSIGN_OR_RETURN(user, save_user(std::move(user)));
  RETURN_IF_ERROR(populate_database(response));
  return user;
}

apperrors::Status Context::saveCloudSettings(const models::SessionSettings& settings) const {
  apperrors::Status removed = deps_.reference.DeleteCloudSettings();
  if (!removed.ok()) {
    logging::Error("Deleting the settings from the cloud failed. \n", removed.message());
    return removed;
  }
  apperrors::Status inserted = deps_.reference.InsertCloudSettings(settings);
  if (!inserted.ok()) {
    logging::Error("Updating the settings from the cloud failed. \n", inserted.message());
    return inserted;
  }
  return apperrors::Status::Ok();
}

apperrors::Result<models::User> Context::save_user(models::User user) const {
  const std::string email = user.email;
  // Every sign-in, online or offline, gets a new token; the old sessions are removed before the
  // new one is inserted.
  user.GenerateNewToken(utils::GenerateGuid);
  // A failed user upsert does not stop the sign-in; the session writes do.
  deps_.users.UpsertUser(email, user).IgnoreError();  // the store logs it
  RETURN_IF_ERROR(deps_.sessions.RemoveSessions());
  RETURN_IF_ERROR(deps_.sessions.InsertSession(user));
  return user;
}

apperrors::Status Context::populate_database(const SessionResponse& response) const {
  const auto& reference = deps_.reference;
  // A list missing from the answer is saved as empty, which stores nothing and keeps what is
  // already cached.
  RETURN_IF_ERROR(
      teams::SaveTeams(response.teams.value_or(std::vector<models::Team>{}), reference));
  RETURN_IF_ERROR(
      roles::SaveRoles(response.roles.value_or(std::vector<models::Role>{}), reference));
  RETURN_IF_ERROR(permissions::SavePermissions(
      response.permissions.value_or(std::vector<models::Permission>{}), reference));
  const std::vector<models::Sport> sports = response.sports.value_or(std::vector<models::Sport>{});
  RETURN_IF_ERROR(sports::SaveSports(sports, reference));
  // Code and event types are saved per sport from the nested lists, since SaveSports does not
  // store them.
  for (const models::Sport& sport : sports) {
    RETURN_IF_ERROR(code_types::SaveCodeTypes(
        sport.code_types.value_or(std::vector<models::Code_Type>{}), reference));
    RETURN_IF_ERROR(event_types::SaveEventTypes(
        sport.event_types.value_or(std::vector<models::EventType>{}), reference));
  }
  RETURN_IF_ERROR(profile::SaveTeamUsers(
      response.session.user.team_users.value_or(std::vector<models::Team_User>{}), reference));
  // Reloaded so that the permission and camera_id checks below see the new user and memberships.
  current_user::LoadFromDb();

  // Room for one result of each task, so that neither waits once this
  // sign-in has returned at a first error.
  auto results = std::make_shared<concurrency::Channel<apperrors::Status>>(2);
  int started = 0;
  // Camera registration runs only for a user with the camera permission and no camera yet.
  if (HasPermission(kCameraPermission) && current_user::GetProfile()->camera_id == 0) {
    const repos::db::UsersRepository& users = deps_.users;
    // Each task holds a shared owner of the channel, so its Send stays valid after this returns.
    if (BackgroundTasks().Start([results, &users] {
          apperrors::Status s = camera::Go(users);
          if (!s.ok()) logging::Error("Populate camera failed ", s.message());
          results->Send(std::move(s));
        })) {
      ++started;
    } else {
      // If the group cannot start a task, sign-in fails here without waiting for any result.
      return apperrors::Status::Internal("cannot start the camera registration");
    }
  }
  const Background& background = deps_.background;
  if (BackgroundTasks().Start([results, &background] {
        apperrors::Status s = background.RefreshCredentials();
        if (!s.ok()) logging::Error("Populate credentials failed ", s.message());
        results->Send(std::move(s));
      })) {
    ++started;
  } else {
    return apperrors::Status::Internal("cannot start the credential refresh");
  }
  // Waits for as many results as tasks started, in the order they finish; the first failure is
  // returned and the other task finishes on its own.
  for (int i = 0; i < started; ++i) {
    std::optional<apperrors::Status> result = results->Receive();
    // An empty result is not treated as a failure.
    if (result.has_value() && !result->ok()) return *result;
  }
  // Reloaded again to pick up what the tasks wrote.
  current_user::LoadFromDb();
  return apperrors::Status::Ok();
}

apperrors::Result<models::User> Context::loginOffline() const {
  // Looked up by the lowered e-mail, the users store's key.
  ASSIGN_OR_RETURN(const models::User stored, deps_.users.FindUser(Lower(form_.Email)));
  // An unknown user and one saved without a password get the same refusal as a wrong password.
  if (stored.email.empty() || stored.password.empty()) {
    return apperrors::Status::InvalidArgument(kRefusalText);
  }
  // A decryption failure is returned as it is, not as the refusal.
  ASSIGN_OR_RETURN(const std::string password, utils::Decrypt(stored.password, deps_.key));
  if (password != form_.Password) return apperrors::Status::InvalidArgument(kRefusalText);
  // A matched offline user gets a new token and session, like an online one.
  return save_user(stored);
}

apperrors::Result<models::User> Context::finalizeLogin(const models::User& user,
                                                       bool online) const {
  // Reloaded first so that the permission checks below are the signed-in user's.
  current_user::LoadFromDb();
  const repos::api::OnlineStatus status;
  if (online) {
    status.UpdateOnlineStatus(true);
  } else {
    // Two failures in a row mark the service offline at once.
    status.UpdateOnlineStatus(false);
    status.UpdateOnlineStatus(false);
  }
  // The previous user's work is dropped: the events cursor reset, old hosted events ended, queued
  // downloads cancelled and the play upload queue emptied.
  repos::api::events::ResetEventsCursor();
  deps_.background.TurnOffOldHostedEvents();
  deps_.background.CancelDownloadExportEvent();
  deps_.background.ClearUploadQueue();
  // The mode is the stored user's team's: the user's e-mail as the cloud
  // gave it (the users store's key), not as typed or as a request named it.
  current_user::ClientSettingsService().InitServerModeFor(user.email);
  // Unsynced events are queued before the queue is released, and only for a user who may upload;
  // for anyone else the queue stays paused.
  if (HasPermission(kUploadPermission)) {
    deps_.background.QueueUnsyncedEvents();
    deps_.background.ReleaseEventQueue();
  } else {
    deps_.background.PauseEventQueue();
  }
  status.TimedCheckIsOnline();
  deps_.background.PopulateSortedAngles();
  services::Devices().ClearInvalidTeam();
  return user;
}

apperrors::Result<models::LastLoggedInUser> GetLastLoggedInUser(const Dependencies& deps) {
  // A read failure and an empty stored value both count as no remembered user.
  auto entry = deps.local_storage.GetLocalStorage(kLastUserStorageName);
  if (!entry.ok() || entry->value.empty()) {
    return apperrors::Status::NotFound(kNoLastUserText);
  }
  const std::string email = Lower(entry->value);
  ASSIGN_OR_RETURN(const models::User user, deps.users.FindUser(email));
  // A user saved without a password is not offered, since offline sign-in needs the password.
  if (user.email.empty() || user.password.empty()) {
    return apperrors::Status::NotFound(kNoPasswordText);
  }
  ASSIGN_OR_RETURN(std::string password, utils::Decrypt(user.password, deps.key));
  // The membership found by the user's id picks the team whose expiry date is returned.
  ASSIGN_OR_RETURN(const models::Team_User membership,
                   deps.reference.GetTeamUserByUserId(user.user_id));
  ASSIGN_OR_RETURN(const models::Team team, deps.reference.GetTeamById(membership.team_id));
  // The expiry is nullopt when the team's date is not a valid "YYYY-MM-DD".
  return models::LastLoggedInUser{email, std::move(password), ExpiryDate(team.expiry_date)};
}

}  // namespace contexts::sign_in
