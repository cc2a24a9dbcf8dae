/*
 * Serves the LAN API's event and play routes. Each handler first takes the authenticated team from
 * CheckLanTeam and then reads its path variables and body. It then calls an offline intake
 * (search, create, patch) or a repository read and answers through the kit's JSON and plain-text
 * helpers. A single record that is read is checked with RecordOfTeam, and another team's record is
 * answered as not found. The two event update routes share UpdateEvent, and the play patch passes
 * the intake's result to AnswerPlayPatch. Handlers keep nothing between calls: repositories come
 * from the RouteContext, and a PlayService is built per call.
 */
#include "routes/lan_event_handlers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "apperrors/store_errors.h"
#include "contexts/offline/common/scope.h"
#include "contexts/offline/create_event/create_event.h"
#include "contexts/offline/create_play/create_play.h"
#include "contexts/offline/patch_event/patch_event.h"
#include "contexts/offline/patch_play/patch_play.h"
#include "contexts/offline/search_events/search_events.h"
#include "mapdecode/json_to_struct.h"
#include "models/events.h"
#include "models/fields.h"
#include "models/plays.h"
#include "routes/decimal.h"
#include "routes/event_handlers.h"
#include "routes/play_handlers.h"
#include "services/play_service.h"

namespace routes {
namespace {

using apperrors::Status;
using contexts::offline::common::RecordOfTeam;

// A path variable the route did not capture reads as an empty string rather than failing, so a
// lookup by it finds no record.
std::string Var(const net::Request& r, const char* name) {
  auto it = r.vars.find(name);
  return it == r.vars.end() ? std::string() : it->second;
}

// An absent or non-decimal from_revision becomes 0, so the search starts from the first revision;
// for example, "?from_revision=abc" lists the same as no query.
int64_t FromRevision(const net::Request& r) {
  return ParseDecimal(r.QueryValue("from_revision")).value_or(0);
}

// The key is optional so that a body without "football_play" still decodes;
// OfflineFootballPlayPost can then answer kNoPlayObjectText instead of a decoder error.
struct CreatePlayBody {
  std::optional<contexts::offline::create_play::CreatePlayForm> football_play;
  LV_VISIT_FIELDS(CreatePlayBody, s, v) {
    v(models::FieldInfo{"Play", "football_play", "-"}, s.football_play);
  }
};

Status RequestedPlayNotFound() { return Status::NotFound(std::string(kRequestedPlayNotFoundText)); }

// The path's GUID replaces any guid in the body, so a patch names only the path's event. With
// "respond", the event is read back after the patch.
void UpdateEvent(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  auto decoded = DecodeEventPatchBody(r);
  if (!decoded.ok()) {
    TriggerUnprocessableRequest(w, decoded.status());
    return;
  }
  models::FootballEventPatch patch = *std::move(decoded);
  const std::string guid = Var(r, "eventGuid");
  patch.guid = guid;
  if (Status patched = contexts::offline::patch_event::PatchEvent(std::move(patch), *team_id);
      !patched.ok()) {
    TriggerUnprocessableRequest(w, patched);
    return;
  }
  if (!requestingResponse(r)) {
    w.WriteHeader(204);
    return;
  }
  // This read comes after the patch has been applied, so a failure here is answered 500 rather
  // than 422: the change is already stored.
  auto stored = ctx.events.GetEvent(guid);
  if (!stored.ok()) {
    TriggerInternalErrorResponse(w, stored.status());
    return;
  }
  WriteJsonLineAnswer(w, 200, Wrap("football_event", *stored));
}

}  // namespace

void OfflineFootballEventsIndex(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  // The path's team is compared with the header's team, not just parsed, so "/lan/teams/13/..."
  // sent with TeamId 12 is 401 even though both are valid numbers.
  auto path_team = Atoi(Var(r, "teamId"));
  if (!path_team.ok()) {
    TriggerBadRequest(w, path_team.status());
    return;
  }
  // The header is the LAN API's one credential: it names the only team
  // whose events the caller may list.
  if (*path_team != *team_id) {
    TriggerDefaultUnauthorizedRequest(w);
    return;
  }
  // The authenticated team, which equals the path's at this point, and the revision bound the
  // search.
  contexts::offline::search_events::SearchEventsResult found =
      contexts::offline::search_events::SearchEvents({*team_id, FromRevision(r)});
  if (!found.status.ok()) {
    TriggerUnprocessableRequest(w, found.status);
    return;
  }
  WriteJsonLineAnswer(w, 200, Wrap("football_events", found.football_events));
}

void OfflineFootballEventPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  // A body that cannot be read is 422, but one that reads and then fails JSONToStruct is 500. The
  // two failures are answered differently.
  auto body = ReadRecordBody(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  contexts::offline::create_event::CreateEventForm form;
  if (Status read = mapdecode::JSONToStruct(*body, &form, /*use_jpath=*/true); !read.ok()) {
    TriggerInternalErrorResponse(w, read);
    return;
  }
  // A non-numeric path team is 500 here, while the index route answers the same input with 400.
  auto path_team = Atoi(Var(r, "teamId"));
  if (!path_team.ok()) {
    TriggerInternalErrorResponse(w, path_team.status());
    return;
  }
  // The path's team, whatever the body held; the intake refuses it unless
  // it is the authenticated one.
  form.team_id = *path_team;
  // The intake gets the form's team (set from the path) and the authenticated team separately and
  // refuses a mismatch; for example, path 13 with TeamId 12 gives 422 "A valid team must be
  // provided.".
  auto event = contexts::offline::create_event::CreateEventContext(std::move(form), *team_id).Go();
  if (!event.ok()) {
    TriggerUnprocessableRequest(w, event.status());
    return;
  }
  WriteJsonLineAnswer(w, 201, Wrap("football_event", *event));
}

void OfflineFootballEventShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  auto event = ctx.events.GetEvent(Var(r, "eventGuid"));
  if (!event.ok()) {
    TriggerNotFoundResponse(w, event.status());
    return;
  }
  // A read that succeeds with an empty GUID means the event is not stored; that case and another
  // team's event both give the same not-found answer.
  if (event->guid.empty() || !RecordOfTeam(event->team_id, *team_id)) {
    TriggerNotFoundResponse(w, apperrors::RecordNotFound());
    return;
  }
  WriteJsonLineAnswer(w, 200, Wrap("football_event", *event));
}

void OfflineFootballEventPut(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  UpdateEvent(ctx, w, r);
}

void OfflineFootballEventPatch(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  UpdateEvent(ctx, w, r);
}

void OfflineFootballPlayLatest(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  // Unlike the show routes, a failed read here is 422, and a missing play is only detected by its
  // empty GUID afterwards.
  auto play = services::PlayService().GetLatestPlayForEvent(Var(r, "eventGuid"));
  if (!play.ok()) {
    TriggerUnprocessableRequest(w, play.status());
    return;
  }
  if (play->guid.empty() || !RecordOfTeam(play->team_id, *team_id)) {
    TriggerNotFoundResponse(w, RequestedPlayNotFound());
    return;
  }
  WriteJsonLineAnswer(w, 200, Wrap("football_play", *play));
}

void OfflineFootballPlaysIndex(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  const std::string event_guid = Var(r, "eventGuid");
  // listed stays empty for another team's event and when no play of the team remains, so Wrap
  // writes null rather than [].
  std::optional<models::Plays> listed;
  // Another team's event is not looked into (no download, no stamp): its
  // list reads as empty. Plays of an event not stored are the plays' own.
  auto event = ctx.events.GetEvent(event_guid);
  if (!event.ok()) {
    TriggerInternalErrorResponse(w, event.status());
    return;
  }
  // An event that is not stored (empty GUID) still has its plays listed, because each play is
  // filtered by its own team below; only a stored event of another team skips the lookup.
  if (event->guid.empty() || RecordOfTeam(event->team_id, *team_id)) {
    auto plays = services::PlayService().GetPlaysForEventAfter(event_guid, FromRevision(r));
    if (!plays.ok()) {
      TriggerInternalErrorResponse(w, plays.status());
      return;
    }
    models::Plays own;
    for (models::Play& play : *plays) {
      // Plays are moved out of the fetched list, so the list is used only to build own.
      if (RecordOfTeam(play.team_id, *team_id)) own.push_back(std::move(play));
    }
    if (!own.empty()) listed = std::move(own);
  }
  WriteJsonLineAnswer(w, 200, Wrap("football_plays", listed));
}

void OfflineFootballPlayPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  auto body = DecodeRecordBody<CreatePlayBody>(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  // Covers both a body without the key and "football_play": null; both decode with the optional
  // left empty.
  if (!body->football_play.has_value()) {
    TriggerUnprocessableRequest(w, Status::InvalidArgument(std::string(kNoPlayObjectText)));
    return;
  }
  contexts::offline::create_play::CreatePlayForm form = *std::move(body->football_play);
  // The path's event replaces any football_event_guid in the body; the intake then refuses an
  // event that is not the team's.
  form.football_event_guid = Var(r, "eventGuid");
  auto play = contexts::offline::create_play::CreatePlayContext(std::move(form), *team_id).Go();
  if (!play.ok()) {
    TriggerUnprocessableRequest(w, play.status());
    return;
  }
  WriteJsonLineAnswer(w, 201, Wrap("football_play", *play));
}

void OfflineFootballPlayShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  auto play = ctx.plays.GetPlay(Var(r, "playGuid"));
  if (!play.ok()) {
    TriggerNotFoundResponse(w, play.status());
    return;
  }
  if (play->guid.empty() || !RecordOfTeam(play->team_id, *team_id)) {
    TriggerNotFoundResponse(w, RequestedPlayNotFound());
    return;
  }
  // The download starts only after the team check passes, so a request for another team's play
  // never triggers one.
  services::PlayService().AutoDownloadPlay(*play);
  WriteJsonLineAnswer(w, 200, Wrap("football_play", *play));
}

void OfflineFootballPlayPatch(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::optional<int64_t> team_id = CheckLanTeam(w, r);
  if (!team_id) return;
  auto changes = DecodePlayChangesBody(r);
  if (!changes.ok()) {
    TriggerUnprocessableRequest(w, changes.status());
    return;
  }
  const std::string play_guid = Var(r, "playGuid");
  // The patch status and the path's GUID go together to AnswerPlayPatch, which chooses between
  // 404, 422, 204 and a 200 re-read.
  AnswerPlayPatch(ctx, w, r, play_guid,
                  contexts::offline::patch_play::PatchPlay(play_guid, *changes, *team_id));
}

}  // namespace routes
