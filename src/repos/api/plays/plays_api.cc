/*
 * Fetches plays from the remote party and sends plays to it. The remote party is the cloud service
 * in cloud mode and the LAN host otherwise, and each method builds its path for the mode in
 * effect. Every play that comes back goes through StorePlay, which stamps its images and videos,
 * keeps the media only the local store has, then saves it and marks it synced. Event fetches share
 * a process-wide pair of cursor maps keyed by event GUID: EventPlaysPath reads them to add a
 * query, AdvanceCursor writes them after a whole list is stored, and ResetPlaysCursors clears
 * them. Image and video sends first check their play through PlayToAttachTo.
 */
#include "repos/api/plays/plays_api.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/escape.h"
#include "api/process_state.h"
#include "apperrors/store_errors.h"
#include "concurrency/mutex.h"
#include "config/config.h"
#include "logging/log.h"
#include "models/json_writer.h"
#include "queues/media/media_service.h"
#include "repos/api/events/cursor_text.h"
#include "repos/api/online_status.h"

namespace repos::api::plays {
namespace {

using apperrors::Status;

// Per event GUID: the latest updated_at seen from the cloud service, and
// the greatest revision seen from the LAN host.
struct Cursors {
  // One lock covers both maps, so a path is never built from a cursor that is being written.
  concurrency::Mutex mu;
  // std::less<> lets find() take the string_view GUID directly; insert_or_assign still needs an
  // owned std::string key.
  std::map<std::string, models::Time, std::less<>> last_updated GUARDED_BY(mu);
  std::map<std::string, double, std::less<>> max_revision_id GUARDED_BY(mu);
};
// Allocated once and never deleted, so the maps stay usable for the life of the process, including
// during static destruction.
Cursors& PlayCursors() {
  static auto* cursors = new Cursors();
  return *cursors;
}

bool InCloudMode() { return ::api::CurrentMode() == ::api::AppMode::kCloud; }
bool Online() { return OnlineStatus().IsOnline(); }

// Cloud paths name the event by its numeric cloud id under the configured base, while LAN paths
// use the escaped GUID. For example, event id 17 with no cursor gives FootballEvents +
// "/17/plays".
std::string EventPlaysPath(bool cloud, int64_t event_id, std::string_view event_guid) {
  Cursors& c = PlayCursors();
  concurrency::MutexLock lock(c.mu);
  if (cloud) {
    std::string path = config::Api().FootballEvents + "/" + std::to_string(event_id) + "/plays";
    auto it = c.last_updated.find(event_guid);
    // A zero time counts as no cursor, so the whole list is requested.
    if (it != c.last_updated.end() && !it->second.IsZero()) {
      path += "?from_updated_at=" + events::TimeCursorText(it->second);
    }
    return path;
  }
  std::string path = "football_events/" + ::api::EscapeSegment(event_guid) + "/plays";
  auto it = c.max_revision_id.find(event_guid);
  // Any stored revision, even 0, is sent as a cursor, because presence alone decides it.
  if (it != c.max_revision_id.end()) {
    path += "?from_revision=" + events::RevisionCursorText(it->second);
  }
  return path;
}

// An empty answer leaves the cursor where it was. The maximum is found before taking the lock, so
// the lock covers only the write. The new value replaces the old one outright.
void AdvanceCursor(bool cloud, std::string_view event_guid,
                   const std::vector<models::Play>& plays) {
  if (plays.empty()) return;
  Cursors& c = PlayCursors();
  if (cloud) {
    models::Time latest = plays.front().updated_at;
    for (const auto& p : plays) {
      // Strictly later wins, so equal times keep the first seen. For revisions 3, 7 and 5, the LAN
      // branch stores 7.
      if (p.updated_at.After(latest)) latest = p.updated_at;
    }
    concurrency::MutexLock lock(c.mu);
    c.last_updated.insert_or_assign(std::string(event_guid), latest);
    return;
  }
  double greatest = plays.front().revision;
  for (const auto& p : plays) {
    if (p.revision > greatest) greatest = p.revision;
  }
  concurrency::MutexLock lock(c.mu);
  c.max_revision_id.insert_or_assign(std::string(event_guid), greatest);
}

// Used for GET, PUT and PATCH of one play. The cloud path and the LAN path both use the escaped
// GUID here, not the cloud id.
std::string OnePlayPath(std::string_view play_guid) {
  const std::string guid = ::api::EscapeSegment(play_guid);
  if (InCloudMode()) return config::Api().Plays + "/" + guid;
  return "football_plays/" + guid;
}

// The image or video list of a play: by cloud id for the cloud service,
// by GUID for the LAN host.
std::string MediaPath(const models::Play& play, const char* kind) {
  if (InCloudMode()) return config::Api().Plays + "/" + std::to_string(play.id) + "/" + kind;
  return "football_plays/" + ::api::EscapeSegment(play.guid) + "/" + kind;
}

// "media/12/pic.jpg" gives "pic.jpg". A URL with no slash is returned whole, and one ending in a
// slash gives an empty string.
std::string AfterLastSlash(const std::string& url) {
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// When the answer carried renditions, they replace renditions_attributes; otherwise the existing
// attributes are kept. Either way, each one is stamped with the play GUID.
void PrepareVideo(models::Play_Video& video, const std::string& play_guid) {
  video.play_guid = play_guid;
  video.synced = true;
  if (video.renditions.has_value()) video.renditions_attributes = *video.renditions;
  for (auto& r : video.renditions_attributes) r.play_guid = play_guid;
}

// Only a 404 becomes the not-owner sentence. Every other failure goes through the usual API error
// parsing.
Status SendFailure(const Status& s) {
  if (::api::IsApiError(s, 404)) return Status::Api(404, kNotOwnerPlayText);
  return ::api::ParseApiError(s);
}

// Writes the value recursively into the writer. Object keys come out in the object's own iteration
// order.
void WriteValue(models::JsonWriter& w, const mapdecode::Value& v) {
  using Type = mapdecode::Value::Type;
  switch (v.type()) {
    case Type::kNull:
      w.Null();
      return;
    case Type::kBool:
      w.Bool(*v.bool_if());
      return;
    case Type::kInt:
      w.Int(*v.int_if());
      return;
    case Type::kUint:
      w.Uint(*v.uint_if());
      return;
    case Type::kDouble:
      w.Double(*v.double_if());
      return;
    case Type::kString:
      w.String(*v.string_if());
      return;
    case Type::kList:
      w.BeginArray();
      for (const auto& e : *v.list_if()) WriteValue(w, e);
      w.EndArray();
      return;
    case Type::kObject:
      w.BeginObject();
      for (const auto& [k, e] : *v.object_if()) {
        w.Key(k);
        WriteValue(w, e);
      }
      w.EndObject();
      return;
  }
}

// {"football_play": params}
std::string PatchBody(const mapdecode::Value::Object& params) {
  models::JsonWriter w;
  w.BeginObject();
  w.Key("football_play");
  // Copies params into a Value so the one recursive writer handles the top level too.
  WriteValue(w, mapdecode::Value(params));
  w.EndObject();
  return w.Take();
}

}  // namespace

// A new MediaService is created for each deletion call.
PlaysApiDeps DefaultPlaysApiDeps() {
  return PlaysApiDeps{
      .plays_db = repos::db::PlaysDb(),
      .events_db = repos::db::EventsDb(),
      .events_api = events::EventsApi(),
      .delete_media_for_play =
          [](std::string_view play_guid) {
            return queues::media::MediaService().DeleteMediaForPlay(play_guid);
          },
  };
}

PlaysApi::PlaysApi() : PlaysApi(DefaultPlaysApiDeps()) {}
PlaysApi::PlaysApi(PlaysApiDeps deps) : deps_(std::move(deps)) {}

// Images are marked synced, and an image with no file name takes one from its first rendition's
// URL. Videos go through PrepareVideo. Any error from reading the stored copy is returned, and
// nothing is saved then.
Status PlaysApi::StorePlay(models::Play& play) const {
  if (play.images.has_value()) {
    for (auto& image : *play.images) {
      image.play_guid = play.guid;
      image.synced = true;
      if (image.filename.empty() && !image.renditions.empty()) {
        image.filename = AfterLastSlash(image.renditions.front().url);
      }
    }
  }
  if (play.videos.has_value()) {
    for (auto& video : *play.videos) PrepareVideo(video, play.guid);
  }

  // Keep what only this machine has, by exact GUID, with its own flags.
  ASSIGN_OR_RETURN(models::Play stored, deps_.plays_db.GetPlay(play.guid));
  // Appends each local entry whose GUID is absent from the answer, creating the list if the answer
  // had none. For example, answered {A,B} and local {B,C} give {A,B,C}. The local entries keep
  // their own synced flags.
  auto keep = [](auto& answered, const auto& local) {
    if (!local.has_value()) return;
    for (const auto& entry : *local) {
      bool known = false;
      if (answered.has_value()) {
        for (const auto& a : *answered) known = known || a.guid == entry.guid;
      }
      if (known) continue;
      if (!answered.has_value()) answered.emplace();
      answered->push_back(entry);
    }
  };
  keep(play.images, stored.images);
  keep(play.videos, stored.videos);

  // The play is saved first, then marked synced. A save failure returns before the flag is set.
  RETURN_IF_ERROR(deps_.plays_db.SavePlay(play));
  return deps_.plays_db.SyncPlay(play.guid, true);
}

Status PlaysApi::GetPlaysForEvent(std::string_view event_guid) const {
  logging::Debug("---- repos.api.plays.event_plays_get.GetPlaysForEvent");
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Ok();
  }
  ASSIGN_OR_RETURN(models::FootballEvent event, deps_.events_db.GetEvent(event_guid));
  const bool cloud = InCloudMode();
  // In cloud mode an id of 0 means the event has no cloud id, so no request is made.
  if (cloud && event.id == 0) return Status::FailedPrecondition(kEventNotInCloudText);

  auto got = ::api::Processor().Get<models::EventPlaysApiResponse>(
      EventPlaysPath(cloud, event.id, event_guid), ::api::Body::None());
  if (!got.ok()) return ::api::ParseApiError(got.status());
  models::EventPlaysApiResponse& answer = *got;
  if (!answer.football_plays.has_value()) return Status::Ok();

  // The cursor covers the list only once every play of it is stored.
  const std::vector<models::Play> listed = *answer.football_plays;
  for (models::Play& play : *answer.football_plays) {
    play.football_event_guid = std::string(event_guid);
    RETURN_IF_ERROR(StorePlay(play));
    // Deletion runs only when a deleter was supplied.
    if (play.deleted && deps_.delete_media_for_play) {
      // The play is stored; media that cannot be queued stays on disk.
      deps_.delete_media_for_play(play.guid).IgnoreError();
    }
  }
  // Reached only when every StorePlay succeeded, because an early return leaves the cursor
  // unchanged and the next fetch asks again.
  AdvanceCursor(cloud, event_guid, listed);
  return Status::Ok();
}

// Both offline and an answer without a play list still return Ok, so callers cannot tell a skipped
// fetch from an empty one.
Status PlaysApi::GetPlay(std::string_view play_guid) const {
  logging::Debug("---- repos.api.plays.plays_get.GetPlay");
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Ok();
  }
  auto answer =
      ::api::Processor().Get<models::PlayApiResponse>(OnePlayPath(play_guid), ::api::Body::None());
  if (!answer.ok()) return ::api::ParseApiError(answer.status());
  // Here deletion is keyed by the caller's GUID and runs before storing, unlike in
  // GetPlaysForEvent.
  if (answer->football_play.deleted && deps_.delete_media_for_play) {
    // Media that cannot be queued stays on disk; the play is still stored.
    deps_.delete_media_for_play(play_guid).IgnoreError();
  }
  return StorePlay(answer->football_play);
}

Status PlaysApi::PostPlay(models::Play& play) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Unavailable(kNotConnectedPlayText);
  }
  auto stored = deps_.plays_db.GetPlay(play.guid);
  // The stored copy's flag wins whenever it can be read; only when the read fails does the
  // in-memory flag decide.
  if (stored.ok() ? stored->synced : play.synced) {
    logging::WithFields({{"playGuid", logging::V(play.guid)}, {"playId", logging::V(play.id)}})
        .Debug("Post Play already processed");
    return Status::Ok();
  }

  // A missing or unsynced event is posted first. The event is then read again, so the id sent
  // comes from the store.
  auto event = deps_.events_db.GetEvent(play.football_event_guid);
  if (!event.ok() || !event->synced) {
    RETURN_IF_ERROR(deps_.events_api.PostEventForPlay(play));
  }
  ASSIGN_OR_RETURN(models::FootballEvent posted_event,
                   deps_.events_db.GetEvent(play.football_event_guid));
  play.football_event_id = posted_event.id;

  // Cloud posts go to the current team's collection, and LAN posts go under the event's GUID.
  const std::string path =
      InCloudMode()
          ? config::Api().Teams + "/" + std::to_string(::api::CurrentProfile().team_id) +
                "/football_plays"
          : "football_events/" + ::api::EscapeSegment(play.football_event_guid) + "/plays";
  models::PlayApiRequest body{models::ToApi(play)};
  auto answer = ::api::Processor().Post<models::PlayApiResponse>(path, ::api::Body::Of(body));
  if (!answer.ok()) return ::api::ParseApiError(answer.status());
  // The caller's event GUID is set on the answer so that StorePlay saves the play under that
  // event.
  answer->football_play.football_event_guid = play.football_event_guid;
  return StorePlay(answer->football_play);
}

Status PlaysApi::PutPlay(models::Play& play) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Unavailable(kNotConnectedPlayText);
  }
  models::PlayApiRequest body{models::ToApi(play)};
  auto answer = ::api::Processor().PutWithReturn<models::PlayApiResponse>(OnePlayPath(play.guid),
                                                                          ::api::Body::Of(body));
  // A 404 here means the remote party refused the play, and the caller gets the not-owner
  // sentence.
  if (!answer.ok()) return SendFailure(answer.status());
  return StorePlay(answer->football_play);
}

// A missing GUID becomes an empty path segment. The answer goes to the patch store, not StorePlay,
// so no media are merged.
Status PlaysApi::PatchPlay(const models::PlayPatch& play,
                           const mapdecode::Value::Object& params) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Unavailable(kNotConnectedPlayText);
  }
  auto answer = ::api::Processor().PatchWithReturn<models::PlayApiPatchResponse>(
      OnePlayPath(play.guid.value_or("")), ::api::Body::Json(PatchBody(params)));
  if (!answer.ok()) return SendFailure(answer.status());
  models::PlayPatch& patch = answer->football_play;
  // The caller's value is used only when the answer left the event GUID out.
  if (!patch.football_event_guid.has_value()) patch.football_event_guid = play.football_event_guid;
  patch.synced = true;
  return deps_.plays_db.PatchPlay(patch);
}

apperrors::Result<models::Play> PlaysApi::PlayToAttachTo(std::string_view play_guid) const {
  ASSIGN_OR_RETURN(models::Play play, deps_.plays_db.GetPlay(play_guid));
  // A stored record with an empty GUID counts as not found.
  if (play.guid.empty()) return apperrors::RecordNotFound();
  // The cloud service names the play by its cloud id: without one the
  // record would go to a play that does not exist there.
  if (InCloudMode() && play.id == 0) return Status::FailedPrecondition(kPlayNotPostedText);
  return play;
}

Status PlaysApi::PostPlayImage(models::Play_Image& image) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Unavailable(kNotConnectedImageText);
  }
  // The stored play is read here only for the log fields, but a read failure still ends the call.
  ASSIGN_OR_RETURN(models::Play stored, deps_.plays_db.GetPlay(image.play_guid));
  if (image.synced) {
    logging::WithFields({{"playGuid", logging::V(stored.guid)}, {"playId", logging::V(stored.id)}})
        .Debug("Post Play Image already processed");
    return Status::Ok();
  }
  ASSIGN_OR_RETURN(models::Play play, PlayToAttachTo(image.play_guid));

  models::PlayImageApiRequest body{models::ToApi(image)};
  // The LAN host and the cloud service name the answered image differently.
  models::Play_Image answered;
  // A LAN client reads the image under football_play_image and every other mode reads it under
  // image, while both post to the same MediaPath.
  if (::api::CurrentMode() == ::api::AppMode::kLanClient) {
    auto answer = ::api::Processor().Post<models::PlayImageApiResponseLAN>(
        MediaPath(play, "images"), ::api::Body::Of(body));
    if (!answer.ok()) return ::api::ParseApiError(answer.status());
    answered = std::move(answer->football_play_image);
  } else {
    auto answer = ::api::Processor().Post<models::PlayImageApiResponse>(MediaPath(play, "images"),
                                                                        ::api::Body::Of(body));
    if (!answer.ok()) return ::api::ParseApiError(answer.status());
    answered = std::move(answer->image);
  }
  // The local file name and dimensions replace whatever the answer carried, and the image is tied
  // to the stored play's GUID.
  answered.play_guid = play.guid;
  answered.filename = image.filename;
  answered.width = image.width;
  answered.height = image.height;
  answered.synced = true;
  return deps_.plays_db.SavePlayImage(answered);
}

Status PlaysApi::PostPlayVideo(const models::Play_Video& video) const {
  if (!Online()) {
    logging::Debug("Not Online");
    return Status::Unavailable(kNotConnectedVideoText);
  }
  ASSIGN_OR_RETURN(models::Play stored, deps_.plays_db.GetPlay(video.play_guid));
  if (video.synced) {
    logging::WithFields({{"playGuid", logging::V(stored.guid)}, {"playId", logging::V(stored.id)}})
        .Debug("Post Play Video already processed");
    return Status::Ok();
  }
  ASSIGN_OR_RETURN(models::Play play, PlayToAttachTo(video.play_guid));

  // The video is sent as given. The answer is then stamped through PrepareVideo with the stored
  // play's GUID.
  models::PlayVideoApiRequest body{video};
  auto answer = ::api::Processor().Post<models::PlayVideoApiResponse>(MediaPath(play, "videos"),
                                                                      ::api::Body::Of(body));
  if (!answer.ok()) return ::api::ParseApiError(answer.status());
  PrepareVideo(answer->football_play_video, play.guid);
  return deps_.plays_db.SavePlayVideo(answer->football_play_video);
}

// Clears both maps under the lock, so a fetch running at the same time either sees the old cursor
// or none.
void ResetPlaysCursors() {
  Cursors& c = PlayCursors();
  concurrency::MutexLock lock(c.mu);
  c.last_updated.clear();
  c.max_revision_id.clear();
}

}  // namespace repos::api::plays
