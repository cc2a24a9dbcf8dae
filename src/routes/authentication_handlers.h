// Desktop routes for signing in, the last signed-in user, the
// administrators' account list and impersonation, the catalogues cached
// at sign-in (code types, sports, event types), password changes and the
// team's view-only users; and the LAN form of the last signed-in user.
// "Session" routes check the session first (401 with the check's text).
// Safe for concurrent use; sign-ins run one at a time inside the use case.
#pragma once

#include "net/http.h"
#include "routes/kit.h"

namespace routes {

struct AuthenticationHandler {
  // POST "/sign_in", no session: the body {"user": {"email", "password"}}
  // (400 when unreadable or not JSON), the sign-in (422 with its text),
  // then 201 with the sign-in answer, then the clean-up of synced media.
  static void Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/getLastLoggedInUser", no session: 200 {"email", "password",
  // "expiry_date"}, or 404 with the failure's text.
  static void GetLastLoggedInUser(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/lan/getLastLoggedInUser": the TeamId check (401), then as
  // GetLastLoggedInUser but with "password" "": the LAN API's only
  // credential is a team id that every discovery datagram carries.
  static void LanGetLastLoggedInUser(const RouteContext& ctx, net::ResponseWriter& w,
                                     net::Request& r);
};

struct AccountsHandler {
  // GET "/admin/accounts", session: 200 with the cloud's account list
  // (null when none), 500 on failure.
  static void Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // POST "/admin/impersonate", session: {"id", "email"} (422 when the body
  // cannot be read, 500 when it is not a JSON object), the impersonation
  // (422 with its text), then 201 with the sign-in answer.
  static void Impersonate(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

struct CodeTypesHandler {
  // GET "/code_types", session: 200 with sport 1's code types; 500.
  static void Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

struct SportsHandler {
  // GET "/sports", session: 200 with every stored sport; 500.
  static void Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

struct EventTypesHandler {
  // GET "/sports/{sportID:[0-9]+}/event_types", session: 200 with the
  // sport's event types; 500 for a read failure or a sport id too large.
  static void Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

struct ProfileHandler {
  // POST "/change_password", session: the three password fields (422
  // unreadable, 500 not JSON), the change (422 with its text), 200 empty.
  static void ChangePassword(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // PUT "/view_only_team_users/{team_user_id}/password", session: 422 for
  // an id that is not a decimal integer, then as ChangePassword.
  static void ChangePasswordViewOnlyUser(const RouteContext& ctx, net::ResponseWriter& w,
                                         net::Request& r);
  // POST "/teams/{team_id}/view_only_users", session: 201 with the created
  // view-only user; 422 for a bad id or a refusal.
  static void CreateViewOnlyUser(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
  // GET "/teams/{team_id}/view_only_users", session: 200 with the list
  // (null when none); 422 for a bad id, 404 with the refusal's text.
  static void GetViewOnlyUsers(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);
};

}  // namespace routes
