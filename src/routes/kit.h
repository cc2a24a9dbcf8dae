// The kit every handler of both APIs is written with: the route context
// through which it reaches stored data and remote parties, the request
// conventions (body decoding, the "respond" option, the session and TeamId
// checks) and the answers (JSON here, the plain-text error answers of
// answers.h), all in this one header for handler files to include.
// All functions are safe for concurrent use; each works on its one request
// and writer.
//
// How handlers are written:
// - Name: the one the API's route table gives. The handlers of a group are
//   static members of the group's struct (`StatusHandler::NetworkStatus`);
//   the others are free functions, resource then method
//   (`NewStoragePost`, `OfflineReachableGet`).
// - Signature: void(const RouteContext&, net::ResponseWriter&,
//   net::Request&), registered with `router.Add(methods, path,
//   Bind(ctx, handler))`.
// - Files: the handlers of one area are declared in
//   routes/<area>_handlers.h, each with its method and path, its check and
//   its answers; defined in <area>_handlers.cc, helpers in its anonymous
//   namespace; tested over real HTTP in <area>_handlers_test.cc.
// - Stored data and remote parties are reached only through the
//   repositories of the RouteContext, called by the handler or handed to
//   the use case it runs; a handler never makes a repository or calls db::.
//   Process-wide services (mode and profile, online status, device
//   registry, queues) are reached through their own modules.
// - One answer per request: a failure is answered and ends the handler.
//
//   void StorageLookupPost(const RouteContext& ctx, net::ResponseWriter& w,
//                          net::Request& r) {
//     auto body = DecodeBody<StorageRootResource>(r);
//     if (!body.ok()) {
//       TriggerUnprocessableRequest(w, body.status());
//       return;
//     }
//     auto entry = RetrieveDataContext{body->storage.name, ctx.local_storage}.Run();
//     if (!entry.ok()) {
//       TriggerNotFoundResponse(w, entry.status());
//       return;
//     }
//     WriteJsonLineAnswer(w, 201, Wrap("storage", *entry));
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apperrors/status.h"
#include "contexts/sign_in/background.h"
#include "mapdecode/json_to_struct.h"
#include "models/json_form.h"
#include "models/json_writer.h"
#include "net/http.h"
#include "repos/api/devices/devices_api.h"
#include "repos/api/trades/trades_api.h"
#include "repos/api/web/version_api.h"
#include "repos/db/events_db.h"
#include "repos/db/local_storage_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/reference_db.h"
#include "repos/db/sessions_db.h"
#include "repos/db/users_db.h"
#include "routes/answers.h"
#include "routes/lan_authentication.h"
#include "routes/router.h"
#include "routes/session_check.h"

namespace routes {

// ---- The route context

// The repositories that handlers reach stored data and remote parties
// through, each the process's real one unless a test hands in another
// (repos/db/testing/fail_on_nth_call.h): `RouteContext{.sessions = failing}`.
// A router binds one to every handler; the repositories outlive the
// router. A member is added when a handler first needs a repository.
struct RouteContext {
  const repos::db::SessionsRepository& sessions = repos::db::DefaultSessionsDb();
  const repos::db::LocalStorageRepository& local_storage = repos::db::DefaultLocalStorageDb();
  const repos::db::EventsRepository& events = repos::db::DefaultEventsDb();
  // The stored plays (the media download proxy and the play routes read
  // them; the use cases keep their own).
  const repos::db::PlaysRepository& plays = repos::db::DefaultPlaysDb();
  // The reference data cached at sign-in, and the users signed in here.
  const repos::db::ReferenceRepository& reference = repos::db::DefaultReferenceDb();
  const repos::db::UsersRepository& users = repos::db::DefaultUsersDb();
  // The background queues that sign-in and the status routes reach.
  const contexts::sign_in::Background& background = contexts::sign_in::DefaultBackground();
  // The LAN host's device list, asked for by a LAN client.
  const repos::api::devices::DevicesRepository& lan_devices =
      repos::api::devices::DefaultDevicesApi();
  // The cloud service's trades.
  const repos::api::trades::TradesRepository& trades = repos::api::trades::DefaultTradesApi();
  // The published latest version of the desktop service.
  const repos::api::web::VersionRepository& latest_version = repos::api::web::DefaultVersionApi();
};

using RouteHandler = void (*)(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r);

// `handler` as a router runs it, with a copy of `ctx`.
net::Handler Bind(const RouteContext& ctx, RouteHandler handler);

// ---- Requests

inline constexpr std::string_view kBadRequestText = "Bad request";

// The whole body, kept in memory or spooled to a file by the server.
// Internal "cannot read the request body from <file>" when the file cannot
// be read.
apperrors::Result<std::string> ReadBody(const net::Request& r);

// The most bytes a text of an event's, play's or media record's create or
// change may hold: no client records more, and a stored record is read
// whole with every list that holds it.
inline constexpr size_t kRecordTextLimit = 1024 * 1024;

// ReadBody for a record's create or change: also fails (InvalidArgument,
// naming the field) when a text value of the JSON body is longer than
// kRecordTextLimit once decoded. A body that is not JSON is left to the
// decoder's own error.
apperrors::Result<std::string> ReadRecordBody(const net::Request& r);

// A JSON text decoded into a T by T's JSON keys
// (mapdecode::JSONToFlatStruct): a missing key leaves its field empty, a
// null text the whole record. Fails with the JSON reader's text
// (InvalidArgument) for a text that is not JSON or not of T's shape (a text
// where T has a number, ...). Nothing is partly decoded on failure: the
// record is returned only whole.
template <class T>
apperrors::Result<T> DecodeJsonText(const std::string& body) {
  T record;
  RETURN_IF_ERROR(mapdecode::JSONToFlatStruct(body, &record));
  return record;
}

// The body decoded as DecodeJsonText does; fails with ReadBody's error first.
template <class T>
apperrors::Result<T> DecodeBody(const net::Request& r) {
  ASSIGN_OR_RETURN(const std::string body, ReadBody(r));
  return DecodeJsonText<T>(body);
}

// DecodeBody over ReadRecordBody.
template <class T>
apperrors::Result<T> DecodeRecordBody(const net::Request& r) {
  ASSIGN_OR_RETURN(const std::string body, ReadRecordBody(r));
  return DecodeJsonText<T>(body);
}

// Path-tag decoding of the body into *target (T's `jpath` tags: a tag
// "user.email" takes the value at key "email" of the object at key
// "user"). A body that cannot be read fails with InvalidArgument
// kBadRequestText; one that is not a JSON object (or null) fails with the
// JSON reader's error. Fields whose values do not fit are left as the
// decoder leaves them and not reported.
template <class T>
apperrors::Status MapRequestJSON(const net::Request& r, T* target) {
  auto body = ReadBody(r);
  if (!body.ok()) return apperrors::Status::InvalidArgument(std::string(kBadRequestText));
  return mapdecode::JSONToStruct(*body, target, /*use_jpath=*/true);
}

// True when one item of `list` equals `text` exactly.
bool stringInSlice(std::string_view text, const std::vector<std::string>& list);

// True when the first value of X-Request-Options, split at every ";"
// without trimming, has an item that is exactly "respond": the caller asks
// for the record back (200 with it instead of 204).
bool requestingResponse(const net::Request& r);

// The session check of a desktop session route, the handler's first step:
// true when the request carries the one stored session (IsAuthorized over
// ctx.sessions); otherwise answers 401 with the check's text, printed
// first, and returns false.
bool CheckSession(const RouteContext& ctx, net::ResponseWriter& w, const net::Request& r);

// The TeamId check of a guarded LAN route, the handler's first step: true
// when authenticateClient accepts the request; otherwise answers 401
// kDefaultUnauthorizedText, printed first, and returns false.
bool CheckLanClient(net::ResponseWriter& w, const net::Request& r);
// The same check for a handler that scopes what it reads and writes to the
// caller's team: the team id the TeamId header authenticated, or none
// after answering 401 as CheckLanClient does.
std::optional<int64_t> CheckLanTeam(net::ResponseWriter& w, const net::Request& r);
// CheckLanClient for the file readers that also log "NOT AUTHORIZED" at
// error level before they answer a refusal.
bool CheckLanClientLogged(net::ResponseWriter& w, const net::Request& r);

// The same checks as a route's check (Router::Add), run by the server on a
// request's head before its body is read; the handler still makes its own.
HeadCheck SessionRouteCheck(const RouteContext& ctx);
HeadCheck LanRouteCheck();
HeadCheck LanLoggedRouteCheck();

// ---- JSON answers
//
// A JSON answer is its status, then the encoded body; the handler sets no
// content type (the chain's JSON step does). Each route says which of the
// two forms it answers in: the whole value with nothing after it
// (WriteJsonAnswer) or the streamed form ending with one line feed
// (WriteJsonLineAnswer). Values are what models::WriteJson encodes:
// records, lists, optionals (null when absent), texts, numbers, flags.

// {"key": value}, the wrapper most answers have. Holds a reference: use it
// only inside the answer call, `WriteJsonAnswer(w, 200, Wrap("k", v))`.
template <class T>
struct Wrapped {
  std::string_view key;
  const T& value;
};
template <class T>
Wrapped<T> Wrap(std::string_view key, const T& value) {
  return Wrapped<T>{key, value};
}

namespace internal {
template <class T>
struct IsWrapped : std::false_type {};
template <class T>
struct IsWrapped<Wrapped<T>> : std::true_type {};

template <class T>
std::string EncodeJson(const T& value) {
  models::JsonWriter json;
  if constexpr (IsWrapped<T>::value) {
    json.BeginObject();
    json.Key(value.key);
    models::WriteJson(json, value.value);
    json.EndObject();
  } else {
    models::WriteJson(json, value);
  }
  return json.Take();
}

void WriteBody(net::ResponseWriter& w, int status, const std::string& body);
}  // namespace internal

// Writes `status`, then the JSON of `value` with nothing after it.
template <class T>
void WriteJsonAnswer(net::ResponseWriter& w, int status, const T& value) {
  internal::WriteBody(w, status, internal::EncodeJson(value));
}
// The same for a body built by hand in `json` (an object of several
// members); `json` is emptied.
void WriteJsonAnswer(net::ResponseWriter& w, int status, models::JsonWriter& json);

// Writes `status`, then the JSON of `value` and one line feed.
template <class T>
void WriteJsonLineAnswer(net::ResponseWriter& w, int status, const T& value) {
  internal::WriteBody(w, status, internal::EncodeJson(value) + "\n");
}

}  // namespace routes
