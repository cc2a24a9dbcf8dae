/*
 * HTTP handlers for the desktop play routes. Each handler takes its path variables from r.vars
 * through Var and calls a play service, a context use case or ctx.plays. It maps a failed Status
 * to 404, 422 or 500 through the Trigger helpers, and it writes a success either as bare JSON or
 * wrapped under one key. A patch runs DecodePlayChangesBody, then contexts::PatchPlay, then
 * AnswerPlayPatch. The session routes call CheckSession first and return at once when it has
 * already answered.
 */
#include "routes/play_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "contexts/local/create_image/create_image.h"
#include "contexts/local/create_play/create_play.h"
#include "contexts/local/create_video/create_video.h"
#include "contexts/play_changes.h"
#include "mapdecode/json_to_struct.h"
#include "mapdecode/value.h"
#include "models/plays.h"
#include "routes/decimal.h"
#include "services/play_service.h"

namespace routes {
namespace {

// A variable the route does not define gives "", which is then passed downstream as the GUID.
std::string Var(const net::Request& r, const char* name) {
  auto it = r.vars.find(name);
  return it == r.vars.end() ? std::string() : it->second;
}

// The optional member lets LocalFootballPlayPost tell a body without a play object apart and
// answer with kNoPlayObjectText.
struct CreatePlayBody {
  std::optional<contexts::local::create_play::CreatePlayForm> football_play;
  LV_VISIT_FIELDS(CreatePlayBody, s, v) {
    v(models::FieldInfo{"Play", "football_play", "-"}, s.football_play);
  }
};

apperrors::Status NoPlayObject() {
  return apperrors::Status::InvalidArgument(std::string(kNoPlayObjectText));
}

// The body as a path-tag form; false when answered.
template <class Form>
bool ReadCaptureForm(net::ResponseWriter& w, const net::Request& r, Form* form) {
  auto body = ReadRecordBody(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return false;
  }
  if (apperrors::Status read = mapdecode::JSONToStruct(*body, form, /*use_jpath=*/true);
      !read.ok()) {
    TriggerInternalErrorResponse(w, read);
    return false;
  }
  form->PlayGuid = Var(r, "playGuid");
  return true;
}

}  // namespace

apperrors::Result<mapdecode::Value::Object> DecodePlayChangesBody(const net::Request& r) {
  ASSIGN_OR_RETURN(const std::string body, ReadRecordBody(r));
  // ParseJsonExact keeps numbers exact, so values in the change set are not rounded through a
  // double.
  ASSIGN_OR_RETURN(mapdecode::Value tree, mapdecode::ParseJsonExact(body));
  mapdecode::Value::Object* object = tree.object_if();
  if (object == nullptr) {
    return apperrors::Status::InvalidArgument("cannot unmarshal a value that is not an object");
  }
  const auto play_object = object->find("football_play");
  // An absent key and a value that is not an object (5, null) get the same InvalidArgument.
  if (play_object == object->end() || play_object->second.object_if() == nullptr) {
    return NoPlayObject();
  }
  // tree is a local, so the inner object is moved out instead of copied.
  return std::move(*play_object->second.object_if());
}

void PlaysHandler::Create(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  // POST "/plays" is routed here too and, since it is neither GET nor HEAD, ends as a 405 with no
  // body.
  if (r.method == "GET") return get(ctx, w, r);
  if (r.method == "HEAD") return head(ctx, w, r);
  w.WriteHeader(405);
}

void PlaysHandler::get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  // A missing or non-numeric from_revision such as "abc" counts as 0, which lists every play of
  // the event.
  const int64_t from_revision = ParseDecimal(r.QueryValue("from_revision")).value_or(0);
  auto plays = services::PlayService().GetPlaysForEventAfter(Var(r, "eventGuid"), from_revision);
  if (!plays.ok()) {
    TriggerInternalErrorResponse(w, plays.status());
    return;
  }
  // This count includes deleted plays; head counts only active ones, so the two can differ (3
  // against 2 in the tests).
  w.header().Set("X-Total-Count", std::to_string(plays->size()));
  WriteJsonAnswer(w, 200, *plays);
}

void PlaysHandler::head(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  auto count = services::PlayService().GetNumActivePlaysForEvent(Var(r, "eventGuid"));
  if (!count.ok()) {
    TriggerInternalErrorResponse(w, count.status());
    return;
  }
  w.header().Set("X-Total-Count", std::to_string(*count));
  w.WriteHeader(200);
}

void PlaysHandler::Get(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  auto play = ctx.plays.GetPlay(Var(r, "playGuid"));
  if (!play.ok()) {
    TriggerInternalErrorResponse(w, play.status());
    return;
  }
  // A successful read with an empty guid is how an absent play shows up, so it becomes a 404
  // instead of a 500.
  if (play->guid.empty()) {
    TriggerNotFoundResponse(w,
                            apperrors::Status::NotFound(std::string(kRequestedPlayNotFoundText)));
    return;
  }
  WriteJsonAnswer(w, 200, *play);
}

void AnswerPlayPatch(const RouteContext& ctx, net::ResponseWriter& w, const net::Request& r,
                     const std::string& play_guid, const apperrors::Status& patched) {
  if (!patched.ok()) {
    // Only a not-found Status gives 404; every other refusal, such as the not-owner text, gives
    // 422.
    if (models::IsPlayNotFoundError(patched)) {
      TriggerNotFoundResponse(w, patched);
    } else {
      TriggerUnprocessableRequest(w, patched);
    }
    return;
  }
  if (!requestingResponse(r)) {
    w.WriteHeader(204);
    return;
  }
  // The play is read again so that the answer shows what was stored after the patch, not the body
  // that was sent.
  auto play = ctx.plays.GetPlay(play_guid);
  if (!play.ok()) {
    TriggerInternalErrorResponse(w, play.status());
    return;
  }
  WriteJsonLineAnswer(w, 200, Wrap("football_play", *play));
}

void PlaysHandler::Patch(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  auto changes = DecodePlayChangesBody(r);
  if (!changes.ok()) {
    TriggerUnprocessableRequest(w, changes.status());
    return;
  }
  // The target comes only from the path, so a "guid" in the body never redirects the change.
  const std::string play_guid = Var(r, "playGuid");
  AnswerPlayPatch(ctx, w, r, play_guid, contexts::PatchPlay(play_guid, *changes));
}

void PlaysHandler::Delete(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  const std::string play_guid = Var(r, "playGuid");
  auto play = ctx.plays.GetPlay(play_guid);
  // Any failure of this read answers 404 here, unlike Get, which answers 500.
  if (!play.ok()) {
    TriggerNotFoundResponse(w, play.status());
    return;
  }
  // The play read just above is handed over, so the delete works from the same record.
  auto deleted = contexts::SoftDeletePlay(play_guid, *std::move(play));
  if (!deleted.ok()) {
    if (models::IsPlayNotFoundError(deleted.status())) {
      TriggerNotFoundResponse(w, deleted.status());
    } else {
      TriggerInternalErrorResponse(w, deleted.status());
    }
    return;
  }
  if (!requestingResponse(r)) {
    w.WriteHeader(204);
    return;
  }
  WriteJsonLineAnswer(w, 200, Wrap("football_play", *deleted));
}

void PlaysHandler::ProcessSynchronously(const RouteContext& ctx, net::ResponseWriter& w,
                                        net::Request& r) {
  apperrors::Status sent = contexts::local::create_play::ProcessPlayIfUnsynced(Var(r, "playGuid"));
  // Not-found is tested first because such a Status is also not ok and would otherwise turn into a
  // 500.
  if (models::IsPlayNotFoundError(sent)) {
    TriggerNotFoundResponse(w, sent);
    return;
  }
  if (!sent.ok()) {
    TriggerInternalErrorResponse(w, sent);
    return;
  }
  w.WriteHeader(204);
}

void LocalFootballPlayLatest(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  // CheckSession writes the 401 itself when it returns false.
  if (!CheckSession(ctx, w, r)) return;
  auto play = services::PlayService().GetLatestPlayForEvent(Var(r, "eventGuid"));
  if (!play.ok()) {
    TriggerUnprocessableRequest(w, play.status());
    return;
  }
  if (play->guid.empty()) {
    TriggerNotFoundResponse(w,
                            apperrors::Status::NotFound(std::string(kRequestedPlayNotFoundText)));
    return;
  }
  WriteJsonLineAnswer(w, 200, Wrap("football_play", *play));
}

void LocalFootballPlayPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  auto body = DecodeRecordBody<CreatePlayBody>(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  if (!body->football_play.has_value()) {
    TriggerUnprocessableRequest(w, NoPlayObject());
    return;
  }
  contexts::local::create_play::CreatePlayForm form = *std::move(body->football_play);
  // The event comes from the path and overwrites any football_event_guid in the body; "other" in
  // the tests is stored as "ev".
  form.FootballEventGuid = Var(r, "eventGuid");
  auto play = contexts::local::create_play::CreatePlayContext(std::move(form)).Go();
  if (!play.ok()) {
    TriggerUnprocessableRequest(w, play.status());
    return;
  }
  WriteJsonLineAnswer(w, 201, Wrap("football_play", *play));
}

void LocalImagePost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  contexts::local::create_image::CreateImageForm form;
  // A false return means ReadCaptureForm has already answered.
  if (!ReadCaptureForm(w, r, &form)) return;
  auto image = contexts::local::create_image::CreateImageContext(form).Run();
  if (!image.ok()) {
    TriggerUnprocessableRequest(w, image.status());
    return;
  }
  WriteJsonLineAnswer(w, 201, Wrap("football_play_image", *image));
}

void LocalVideoPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  contexts::local::create_video::CreateVideoForm form;
  if (!ReadCaptureForm(w, r, &form)) return;
  auto video = contexts::local::create_video::CreateVideoContext(std::move(form)).Run();
  if (!video.ok()) {
    TriggerUnprocessableRequest(w, video.status());
    return;
  }
  WriteJsonLineAnswer(w, 201, Wrap("football_play_video", *video));
}

}  // namespace routes
