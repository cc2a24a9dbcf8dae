/*
 * HTTP handlers for a team's football events, each reading the eventGuid path value, decoding any
 * body into a small field-visited struct, calling the FootballEvents use cases or a service, and
 * answering with a status code or a JSON value. PUT and PATCH share UpdateEvent, whose body goes
 * through DecodeEventPatchBody, then FirstJsonValue, then the flat JSON reader. The start-upload,
 * stop-upload and recording handlers share the writer lock from footballEventsHandlerLock. Queue
 * rebuilds run on one process-wide ThreadGroup that JoinUploadQueueRebuilds waits on.
 */
#include "routes/event_handlers.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "concurrency/owned_thread.h"
#include "contexts/football_events/football_events.h"
#include "mapdecode/json_to_struct.h"
#include "mappers/football_event_mapper.h"
#include "models/events.h"
#include "models/fields.h"
#include "queues/status/status.h"
#include "queues/upload_manager.h"
#include "routes/decimal.h"
#include "services/delayed_trades.h"
#include "services/event_service.h"
#include "services/export_service.h"

namespace routes {
namespace {

using apperrors::Result;
using apperrors::Status;
using contexts::football_events::FootballEvents;

// A missing path value gives the empty text, so handlers that call this directly pass "" on to the
// service instead of answering 400.
std::string Var(const net::Request& r, const char* name) {
  auto it = r.vars.find(name);
  return it == r.vars.end() ? std::string() : it->second;
}

// The path's event GUID; answers 400 and gives none when it is empty.
std::optional<std::string> EventGuid(net::ResponseWriter& w, const net::Request& r) {
  std::string guid = Var(r, "eventGuid");
  if (guid.empty()) {
    // The 400 carries the event-not-found text even though the cause is an absent or empty path
    // value.
    TriggerBadRequest(w, Status::InvalidArgument(contexts::football_events::kEventNotFoundText));
    return std::nullopt;
  }
  return guid;
}

// A fresh use-case object is built over the context's event store on every call; handlers keep
// none between requests.
FootballEvents UseCases(const RouteContext& ctx) { return FootballEvents(ctx.events); }

// {"football_event": patch}; absent and null both leave it empty.
struct EventPatchBody {
  std::optional<models::FootballEventPatch> football_event;

  LV_VISIT_FIELDS(EventPatchBody, s, v) {
    v(models::FieldInfo{"FootballEvent", "football_event", "-"}, s.football_event);
  }
};

struct HostBody {
  // Defaults to false, so a body without the key turns hosting off rather than failing.
  bool hosted = false;
  LV_VISIT_FIELDS(HostBody, s, v) { v(models::FieldInfo{"Hosted", "Hosted", "-"}, s.hosted); }
};

struct RecordingBody {
  bool recording = false;
  LV_VISIT_FIELDS(RecordingBody, s, v) {
    v(models::FieldInfo{"Recording", "Recording", "-"}, s.recording);
  }
};

// Only these four characters count as JSON white space.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value of `text`, as a streaming decoder takes
// it: white space before it skipped, anything after it left alone. Only
// the value's extent is found here; its reader judges its content.
Result<std::string_view> FirstJsonValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsJsonSpace(text[start])) ++start;
  // A body that is empty or all white space fails here, before the reader runs.
  if (start == text.size()) return Status::InvalidArgument("EOF");
  const char first = text[start];
  // Objects, arrays and strings need bracket and quote tracking; any other first character starts
  // a scalar.
  if (first != '{' && first != '[' && first != '"') {
    // A number, true, false or null: up to the first delimiter.
    size_t end = start;
    while (end < text.size() && !IsJsonSpace(text[end]) && text[end] != ',' && text[end] != ']' &&
           text[end] != '}' && text[end] != '{' && text[end] != '[' && text[end] != '"') {
      ++end;
    }
    // For "  -12 ,x" this gives "-12"; a scalar that runs to the end of the text takes all of it.
    return text.substr(start, end - start);
  }
  // Brackets of both kinds are counted together, and characters inside strings are skipped. For
  // `{"a":"}"} tail` the quoted } is ignored and the last } brings depth back to 0, giving
  // `{"a":"}"}`.
  int depth = 0;
  bool in_text = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_text = false;
        // Only a top-level string returns here; strings nested in an object fall through to the
        // bracket count.
        if (depth == 0) return text.substr(start, i + 1 - start);
      }
      continue;
    }
    if (c == '"') {
      in_text = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(start, i + 1 - start);
    }
  }
  // Reached when a string or bracket is still open at the end of the text.
  return Status::InvalidArgument("unexpected EOF");
}

void UpdateEvent(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  // The path is checked before the body is read, so a missing GUID is 400 even when the body is
  // bad.
  const std::optional<std::string> guid = EventGuid(w, r);
  if (!guid) return;
  auto decoded = DecodeEventPatchBody(r);
  if (!decoded.ok()) {
    TriggerUnprocessableRequest(w, decoded.status());
    return;
  }
  models::FootballEventPatch patch = *std::move(decoded);
  // The path's GUID overwrites any GUID in the body, so the body cannot redirect the patch to
  // another event.
  patch.guid = *guid;
  if (Status patched = UseCases(ctx).PatchEvent(std::move(patch)); !patched.ok()) {
    TriggerUnprocessableRequest(w, patched);
    return;
  }
  // Without the respond option the answer is 204 with no body, and the store is not read again.
  if (!requestingResponse(r)) {
    w.WriteHeader(204);
    return;
  }
  // The store only: the remote party has just answered the change.
  auto stored = ctx.events.GetEvent(*guid);
  if (!stored.ok()) {
    TriggerInternalErrorResponse(w, stored.status());
    return;
  }
  WriteJsonAnswer(w, 200, *stored);
}

// The name the upload status shows for an event without one.
std::string UploadName(const models::FootballEvent& event) {
  // For example, an unnamed event of type 1 shows "Game", and an unnamed event of type 3 shows the
  // empty text.
  if (!event.name.empty()) return event.name;
  if (event.event_type_id == 1) return "Game";
  if (event.event_type_id == 2) return "Practice";
  return "";
}

concurrency::ThreadGroup& RebuildTasks() {
  // Allocated once and never deleted here, so running tasks are not torn down with static objects
  // at exit.
  static auto* const tasks = new concurrency::ThreadGroup();  // joined by tests only
  return *tasks;
}

}  // namespace

concurrency::SharedMutex& footballEventsHandlerLock() {
  // Heap-allocated and never deleted here, for the same reason as the rebuild group.
  static auto* const lock = new concurrency::SharedMutex();
  return *lock;
}

void JoinUploadQueueRebuilds() { RebuildTasks().Join(); }

Result<models::FootballEventPatch> DecodeEventPatchBody(const net::Request& r) {
  // Each ASSIGN_OR_RETURN and RETURN_IF_ERROR hands its error straight back; the caller turns
  // every such failure into 422.
  ASSIGN_OR_RETURN(const std::string body, ReadRecordBody(r));
  ASSIGN_OR_RETURN(const std::string_view value, FirstJsonValue(body));
  EventPatchBody decoded;
  RETURN_IF_ERROR(mapdecode::JSONToFlatStruct(value, &decoded));
  if (!decoded.football_event) {
    return Status::InvalidArgument(std::string(kMissingFootballEventText));
  }
  return *std::move(decoded.football_event);
}

void FootballEventsIndex(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  // An absent or non-decimal from_revision becomes 0, which lists every event.
  const int64_t from_revision = ParseDecimal(r.QueryValue("from_revision")).value_or(0);
  auto events = UseCases(ctx).GetEvents(from_revision);
  if (!events.ok()) {
    TriggerInternalErrorResponse(w, events.status());
    return;
  }
  WriteJsonAnswer(w, 200, *events);
}

void FootballEventsPost(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  auto body = ReadRecordBody(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  mappers::FootballEventMapper mapper;
  // Unlike the update routes, a body that does not map is 500 here, not 422.
  if (Status s = mapdecode::JSONToStruct(*body, &mapper, /*use_jpath=*/false); !s.ok()) {
    TriggerInternalErrorResponse(w, s);
    return;
  }
  const models::FootballEvent event = mappers::ToFootballEvent(mapper);
  const FootballEvents use_cases = UseCases(ctx);
  if (Status created = use_cases.CreateEvent(event); !created.ok()) {
    TriggerUnprocessableRequest(w, created);
    return;
  }
  // The event is read back by the GUID that came out of the mapper.
  auto stored = use_cases.GetEvent(event.guid);
  if (!stored.ok()) {
    TriggerInternalErrorResponse(w, stored.status());
    return;
  }
  WriteJsonAnswer(w, 201, *stored);
}

void FootballEventsShow(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  // There is no EventGuid check, so a missing path value reaches GetEvent as the empty text.
  auto event = UseCases(ctx).GetEvent(Var(r, "eventGuid"));
  if (!event.ok()) {
    TriggerInternalErrorResponse(w, event.status());
    return;
  }
  WriteJsonAnswer(w, 200, *event);
}

void LocalFootballEventPut(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  UpdateEvent(ctx, w, r);
}

void LocalFootballEventPatch(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  UpdateEvent(ctx, w, r);
}

void FootballEventsDelete(const RouteContext& ctx, net::ResponseWriter& w, net::Request& r) {
  if (!CheckSession(ctx, w, r)) return;
  if (Status deleted = UseCases(ctx).DeleteEvent(Var(r, "eventGuid")); !deleted.ok()) {
    TriggerInternalErrorResponse(w, deleted);
    return;
  }
  w.WriteHeader(204);
}

void FootballEventsHandler::Host(const RouteContext& /*ctx*/, net::ResponseWriter& w,
                                 net::Request& r) {
  const std::optional<std::string> guid = EventGuid(w, r);
  if (!guid) return;
  auto body = DecodeBody<HostBody>(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  if (Status hosted = services::EventService().HostEvent(*guid, body->hosted); !hosted.ok()) {
    TriggerInternalErrorResponse(w, hosted);
    return;
  }
  w.WriteHeader(200);
}

void FootballEventsHandler::Download(const RouteContext& /*ctx*/, net::ResponseWriter& w,
                                     net::Request& r) {
  const std::optional<std::string> guid = EventGuid(w, r);
  if (!guid) return;
  // The outcome is not awaited or checked; the answer is 200 whatever happens later.
  services::EventService().DownloadEvent(*guid);
  w.WriteHeader(200);
}

void FootballEventsHandler::Export(const RouteContext& /*ctx*/, net::ResponseWriter& w,
                                   net::Request& r) {
  const std::optional<std::string> guid = EventGuid(w, r);
  if (!guid) return;
  services::EventService().ExportEvent(*guid);
  w.WriteHeader(200);
}

void FootballEventsHandler::CancelDownloadExport(const RouteContext& /*ctx*/,
                                                 net::ResponseWriter& w, net::Request& r) {
  // There is no EventGuid check, which lets the route without a GUID segment work too.
  services::EventService().CancelDownloadExportEvent(Var(r, "eventGuid"));
  w.WriteHeader(200);
}

void FootballEventsHandler::OpenExportFolder(const RouteContext& /*ctx*/, net::ResponseWriter& w,
                                             net::Request& r) {
  const std::optional<std::string> guid = EventGuid(w, r);
  if (!guid) return;
  const std::string path = services::DefaultExportService().OpenExportFolder(*guid);
  WriteJsonAnswer(w, 200, Wrap("exportFolderPath", path));
}

void FootballEventsHandler::StartUploadQueue(const RouteContext& ctx, net::ResponseWriter& w,
                                             net::Request& r) {
  // The lock is held until the handler returns on any path, including the early 400.
  concurrency::WriterLock lock(footballEventsHandlerLock());
  const std::optional<std::string> guid = EventGuid(w, r);
  if (!guid) return;
  // Asking again for the event that already uploads changes nothing and still answers 200.
  if (queues::status::GetCurrentlyUploadingEvent().guid != *guid) {
    services::DelayedTrades().WatchEvent(*guid);
    const std::string event_guid = *guid;
    // The clear happens here, in the order of the requests; the refill's
    // task fills the queue only while no later stop or start has come.
    if (const std::optional<uint64_t> generation = queues::StartRefill(event_guid)) {
      const uint64_t g = *generation;
      // The task captures copies of the GUID and generation because it can outlive the request.
      if (!RebuildTasks().Start([event_guid, g] { queues::RefillUploadQueue(event_guid, g); })) {
        // Without a thread the rebuild runs here rather than not at all.
        queues::RefillUploadQueue(event_guid, g);
      }
    }
    // When the event cannot be read, the currently uploading event is left as it was.
    if (auto event = ctx.events.GetEvent(*guid); event.ok()) {
      queues::status::SetCurrentlyUploadingEvent(*guid, UploadName(*event));
    }
  }
  w.WriteHeader(200);
}

void FootballEventsHandler::StopUploadQueue(const RouteContext& /*ctx*/, net::ResponseWriter& w,
                                            net::Request& /*r*/) {
  concurrency::WriterLock lock(footballEventsHandlerLock());
  // Watching always stops, even when no event is uploading.
  services::DelayedTrades().StopWatching();
  // The queue and the status are cleared only while some event is marked as uploading.
  if (!queues::status::GetCurrentlyUploadingEvent().guid.empty()) {
    queues::ClearUploadQueue();
    queues::status::ClearCurrentlyUploadingEvent();
  }
  w.WriteHeader(200);
}

void FootballEventsHandler::Recording(const RouteContext& /*ctx*/, net::ResponseWriter& w,
                                      net::Request& r) {
  concurrency::WriterLock lock(footballEventsHandlerLock());
  auto body = DecodeBody<RecordingBody>(r);
  if (!body.ok()) {
    TriggerUnprocessableRequest(w, body.status());
    return;
  }
  // Runs under the same lock as start and stop, so it never interleaves with them.
  queues::status::SetIsRecording(body->recording);
  w.WriteHeader(200);
}

}  // namespace routes
