/*
 * Handles the desktop routes for sign-in, impersonation, accounts, catalogues, passwords and
 * view-only users. Each handler reads the request, calls the matching use case and turns the
 * result into a JSON answer or a failure answer from routes/answers. Most handlers first call
 * CheckSession, then parse path variables with Atoi and bodies with ReadForm or MapRequestJSON,
 * stopping at the first step that has already answered. Sign-in and impersonation build their use
 * case's dependencies with DepsOf and their answer with validateSignIn, from the returned user and
 * the current profile.
 */
#include "routes/authentication_handlers.h"

#include <string>

#include "apperrors/store_errors.h"
#include "contexts/code_types/code_types.h"
#include "contexts/event_types/event_types.h"
#include "contexts/password/password.h"
#include "contexts/profile/profile.h"
#include "contexts/sign_in/sign_in.h"
#include "contexts/sports/sports.h"
#include "current_user/profile.h"
#include "repos/api/admin/admin_api.h"
#include "routes/decimal.h"
#include "services/disk_cleanup.h"

namespace routes {
namespace {

// The sign-in body, read by dotted paths.
struct SignInMapper {
  std::string Email;
  std::string Password;
  LV_VISIT_FIELDS(SignInMapper, s, v) {
    using models::FieldInfo;
    // Each value is read from under the body's "user" object, so {"user": {"email": "a@b"}} gives
    // Email "a@b".
    v(FieldInfo{"Email", "-", "-", "user.email"}, s.Email);
    v(FieldInfo{"Password", "-", "-", "user.password"}, s.Password);
  }
};

// The impersonation body, read by the plain JSON keys "id" and "email" through ReadForm; id starts
// at 0.
struct impersonateForm {
  int64_t id = 0;
  std::string email;
  LV_VISIT_FIELDS(impersonateForm, s, v) {
    using models::FieldInfo;
    v(FieldInfo{"Id", "id", "-"}, s.id);
    v(FieldInfo{"Email", "email", "-"}, s.email);
  }
};

// Gathers the five collaborators that the sign-in use case needs from the route context, so
// sign-in, impersonation and the last-user lookup all use the stores the router was built with.
contexts::sign_in::Dependencies DepsOf(const RouteContext& ctx) {
  return contexts::sign_in::Dependencies{.users = ctx.users,
                                         .sessions = ctx.sessions,
                                         .reference = ctx.reference,
                                         .local_storage = ctx.local_storage,
                                         .background = ctx.background};
}

// The sign-in answer from the returned user and the profile as it now
// stands. A team that is not stored gives a null expiry date (the session
// is stored by now, so the client must get its token); a failed read, 500.
void validateSignIn(const RouteContext& ctx, net::ResponseWriter& w, const models::User& user) {
  // The profile is read after the use case has run. Team, role, camera and permission fields come
  // from it, while e-mail, names, token and the admin flag come from the returned user.
  const auto profile = current_user::GetProfile();
  auto team = ctx.reference.GetTeamByGuid(profile->team_guid);
  if (!team.ok() && !apperrors::IsRecordNotFound(team.status())) {
    TriggerInternalErrorResponse(w, team.status());
    return;
  }
  models::SignIn answer;
  answer.email = user.email;
  answer.first_name = user.first_name;
  answer.last_name = user.last_name;
  answer.token = user.token;
  answer.quendal_admin = user.quendal_admin;
  answer.ruleset_id = profile->ruleset_id;
  answer.camera_id = profile->camera_id;
  answer.team_id = profile->team_id;
  answer.organization = profile->organization;
  answer.user_id = profile->user.user_id;
  answer.team_user_id = profile->team_user_id;
  answer.role_id = profile->role_id;
  answer.role_name = profile->role_name;
  if (team.ok()) answer.expiry_date = contexts::sign_in::ExpiryDate(team->expiry_date);
  answer.permissions = profile->permissions;
  // 201 is the success status for both sign-in and impersonation.
  WriteJsonAnswer(w, 201, answer);
}

// Serves both last-user routes. Every failure of the lookup, whatever its cause, is answered 404
// with its text.
void AnswerLastLoggedInUser(const RouteContext& ctx, net::ResponseWriter& w, bool with_password) {
  auto last = contexts::sign_in::GetLastLoggedInUser(DepsOf(ctx));
  if (!last.ok()) {
    TriggerNotFoundResponse(w, last.status());
    return;
  }
  // On the LAN route the password is cleared before writing, so the answer carries "password" as
  // an empty string.
  if (!with_password) last->password.clear();
  WriteJsonAnswer(w, 200, *last);
}

// The body decoded by JSON keys: 422 when it cannot be read, 500 when it
// is not a JSON object of T's shape.
template <class T>
bool ReadForm(net::ResponseWriter& w, const net::Request& r, T* form) {
  auto body = ReadBody(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return false;
  }
  // use_jpath false decodes by plain JSON keys, unlike the dotted paths of SignInMapper. A body
  // that reads but does not decode is answered 500, and its text goes only to standard output.
  apperrors::Status decoded = mapdecode::JSONToStruct(*body, form, /*use_jpath=*/false);
  if (!decoded.ok()) {
    TriggerInternalErrorResponse(w, decoded);
    return false;
  }
  return true;
}

// A view-only user's record holding only the three password fields.
models::ViewOnlyTeamUser PasswordsOnly(const contexts::password::PasswordFields& fields) {
  models::ViewOnlyTeamUser team_user;
  team_user.view_only_user.current_password = fields.current_password;
  team_user.view_only_user.password = fields.password;
  team_user.view_only_user.password_confirmation = fields.password_confirmation;
  return team_user;
}

}  // namespace

void AuthenticationHandler::Create(const RouteContext& ctx, net::ResponseWriter& w,
                                   net::Request& r) {
  // MapRequestJSON reads by SignInMapper's dotted paths. Any failure here, whether an unreadable
  // body, bad JSON or a JSON list, is answered 400 with its text.
  SignInMapper mapper;
  apperrors::Status read = MapRequestJSON(r, &mapper);
  if (!read.ok()) {
    TriggerBadRequest(w, read);
    return;
  }
  const contexts::sign_in::Form form{mapper.Email, mapper.Password};
  // Go returns the signed-in user. Any refusal, from the cloud or from the offline check, is
  // answered 422 with its text.
  auto user = contexts::sign_in::Context(form, DepsOf(ctx)).Go();
  if (!user.ok()) {
    TriggerUnprocessableRequest(w, user.status());
    return;
  }
  validateSignIn(ctx, w, *user);
  // validateSignIn returns nothing, so the clean-up runs after every successful use case, even
  // when the answer was a 500 from the team read.
  services::CleanupSyncedEvents();
}

void AuthenticationHandler::GetLastLoggedInUser(const RouteContext& ctx, net::ResponseWriter& w,
                                                net::Request& r) {
  AnswerLastLoggedInUser(ctx, w, /*with_password=*/true);
}

void AuthenticationHandler::LanGetLastLoggedInUser(const RouteContext& ctx, net::ResponseWriter& w,
                                                   net::Request& r) {
  // A false return means the check has already answered.
  if (!CheckLanClient(w, r)) return;
  AnswerLastLoggedInUser(ctx, w, /*with_password=*/false);
}

void AccountsHandler::Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  auto accounts = repos::api::admin::AdminApi().GetAccounts();
  if (!accounts.ok()) {
    TriggerInternalErrorResponse(w, accounts.status());
    return;
  }
  std::optional<models::Accounts> list;
  // An empty list is left as an unset optional, which is written as JSON null instead of [].
  if (!accounts->empty()) list = std::move(*accounts);
  WriteJsonAnswer(w, 200, list);
}

void AccountsHandler::Impersonate(const RouteContext& ctx, net::ResponseWriter& w,
                                  net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  impersonateForm body;
  if (!ReadForm(w, r, &body)) return;
  // The form's password is empty. Impersonate looks the user up by the body's id, and the answer
  // describes the user it returns, whose e-mail may differ from the body's.
  const contexts::sign_in::Form form{body.email, ""};
  auto user = contexts::sign_in::Context(form, DepsOf(ctx)).Impersonate(body.id);
  if (!user.ok()) {
    TriggerUnprocessableRequest(w, user.status());
    return;
  }
  validateSignIn(ctx, w, *user);
}

void CodeTypesHandler::Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  // Sport 1 is fixed here; no path variable selects it.
  auto types = contexts::code_types::Get(1, ctx.reference);
  if (!types.ok()) {
    TriggerInternalErrorResponse(w, types.status());
    return;
  }
  WriteJsonAnswer(w, 200, *types);
}

void SportsHandler::Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  auto sports = contexts::sports::GetSports(ctx.reference);
  if (!sports.ok()) {
    TriggerInternalErrorResponse(w, sports.status());
    return;
  }
  WriteJsonAnswer(w, 200, *sports);
}

void EventTypesHandler::Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  // The route pattern admits only digits, so Atoi can fail here only on overflow, for example
  // 99999999999999999999. That case is answered 500 here but 422 on the profile routes.
  auto sport_id = Atoi(r.vars["sportID"]);
  if (!sport_id.ok()) {
    TriggerInternalErrorResponse(w, sport_id.status());
    return;
  }
  auto types = contexts::event_types::GetEventTypes(*sport_id, ctx.reference);
  if (!types.ok()) {
    TriggerInternalErrorResponse(w, types.status());
    return;
  }
  WriteJsonAnswer(w, 200, *types);
}

void ProfileHandler::ChangePassword(const RouteContext& ctx, net::ResponseWriter& w,
                                    net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  contexts::password::PasswordRequest request;
  // The body is decoded into request.profile.user; the rest of the request keeps its defaults.
  if (!ReadForm(w, r, &request.profile.user)) return;
  apperrors::Status changed = contexts::password::ChangePassword(request, ctx.users);
  if (!changed.ok()) {
    TriggerUnprocessableRequest(w, changed);
    return;
  }
  // Success sends only the status, a 200 with an empty body.
  w.WriteHeader(200);
}

void ProfileHandler::ChangePasswordViewOnlyUser(const RouteContext& ctx, net::ResponseWriter& w,
                                                net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  // A non-numeric or overflowing id is answered 422 with Atoi's text; for example, "abc" gives an
  // invalid-syntax message.
  auto id = Atoi(r.vars["team_user_id"]);
  if (!id.ok()) {
    TriggerUnprocessableRequest(w, id.status());
    return;
  }
  contexts::password::PasswordFields fields;
  if (!ReadForm(w, r, &fields)) return;
  // The record holds only the three password fields and the path's id, so no other body key
  // reaches the use case.
  models::ViewOnlyTeamUser team_user = PasswordsOnly(fields);
  team_user.id = *id;
  apperrors::Status changed = contexts::password::ChangePasswordViewOnlyUser(team_user);
  if (!changed.ok()) {
    TriggerUnprocessableRequest(w, changed);
    return;
  }
  w.WriteHeader(200);
}

void ProfileHandler::CreateViewOnlyUser(const RouteContext& ctx, net::ResponseWriter& w,
                                        net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  auto team_id = Atoi(r.vars["team_id"]);
  if (!team_id.ok()) {
    TriggerUnprocessableRequest(w, team_id.status());
    return;
  }
  contexts::password::PasswordFields fields;
  if (!ReadForm(w, r, &fields)) return;
  // The team id travels apart from the record. A refusal, such as a team other than the signed-in
  // one, is answered 422.
  auto created = contexts::profile::CreateViewOnlyUser(PasswordsOnly(fields), *team_id);
  if (!created.ok()) {
    TriggerUnprocessableRequest(w, created.status());
    return;
  }
  WriteJsonAnswer(w, 201, *created);
}

void ProfileHandler::GetViewOnlyUsers(const RouteContext& ctx, net::ResponseWriter& w,
                                      net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  auto team_id = Atoi(r.vars["team_id"]);
  if (!team_id.ok()) {
    TriggerUnprocessableRequest(w, team_id.status());
    return;
  }
  auto users = contexts::profile::GetViewOnlyUsers(*team_id);
  if (!users.ok()) {
    // A failed list read is answered 404 with the refusal's text, not 422 or 500.
    TriggerNotFoundResponse(w, users.status());
    return;
  }
  WriteJsonAnswer(w, 200, *users);
}

}  // namespace routes
