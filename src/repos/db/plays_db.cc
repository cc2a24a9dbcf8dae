/*
 * Saves and reads PlaysDb records in the plays collection, where each play is one record keyed by
 * guid with its image and video lists embedded. SavePlay first completes the play from its event
 * (through EventsDb) and from the clock. It then either inserts the play whole when no record has
 * its guid, or sends one bulk made of a $set of the picked keys followed by one replace for each
 * carried image and video. SaveEntry serves the single-image and single-video saves, with a count
 * check before its bulk. The readers build selectors by guid, by event or by embedded entry
 * fields, and FindPlayWithOne narrows the returned play with a projection. Every write stamps
 * Revision() from the shared context.
 */
#include "repos/db/plays_db.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "apperrors/store_errors.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/events_db.h"
#include "repos/db/store_documents.h"

namespace repos::db {

namespace {

using apperrors::Result;
using apperrors::Status;
using bsondoc::Document;
using bsondoc::Value;
using models::Play;
using models::Plays;

// The keys the update path of SavePlay sets, each from the incoming play.
// guid (the selector), synced, favorites, visitor_favorites and the two
// lists are not among them.
constexpr std::array<const char*, 38> kSavedPlayKeys = {
    "id",
    "football_event_id",
    "football_event_guid",
    "team_id",
    "play_number",
    "squad_id",
    "series",
    "down_id",
    "distance_id",
    "play_type_id",
    "angle_id",
    "favorite",
    "favorite2",
    "favorite3",
    "favorite4",
    "blitz",
    "penalty",
    "milliseconds_ago",
    "title",
    "revision",
    "tempcreatedat",
    "client_created_at",
    "created_at",
    "updated_at",
    "deleted",
    "quarter",
    "play_hash_id",
    "offensive_strength_id",
    "defensive_strength_id",
    "play_direction_id",
    "gain_loss",
    "player_number",
    "distance_to_go",
    "yardline",
    "notes",
    "play_name",
    "formation",
    "personnel",
};

// Selector for the play with that guid; most writes and reads below use it, including the count
// that chooses between insert and update.
Document ByGuid(std::string_view guid) { return Document{{"guid", Value(guid)}}; }

// Matches on the value false, so a record whose deleted is missing or null is not counted as
// active.
Document ActiveOfEvent(std::string_view event_guid) {
  return Document{{"football_event_guid", Value(event_guid)}, {"deleted", Value(false)}};
}

// Shared by the lookups by embedded entry or by camera; the play is whatever ::db::FindOne fills,
// and its error is passed up unchanged.
Result<Play> FindOnePlay(const Document& selector) {
  Play play;
  RETURN_IF_ERROR(::db::FindOne(kPlaysCollection, selector, &play));
  return play;
}

// The play's own keys that name it and its team, and of the list `media`
// only the first entry matching `entry`: the server sends one image or
// video, not the whole play.
Result<Play> FindPlayWithOne(const Document& selector, const char* media, const Document& entry) {
  // _id is left out and 1 keeps a key; every other key, the other media list included, is dropped.
  // For example, images with guids x and y and an entry {guid: y} come back as images [y].
  const Document projection{{"_id", Value(int32_t{0})},
                            {"guid", Value(int32_t{1})},
                            {"football_event_guid", Value(int32_t{1})},
                            {"team_id", Value(int32_t{1})},
                            {"play_number", Value(int32_t{1})},
                            {media, Document{{"$elemMatch", entry}}}};
  Play play;
  RETURN_IF_ERROR(::db::FindOne(kPlaysCollection, selector, projection, &play));
  return play;
}

}  // namespace

PlaysDb::PlaysDb() : PlaysDb(DefaultRepoContext()) {}

const PlaysDb& DefaultPlaysDb() {
  // Created on the first call and never deleted, so the reference stays valid during static
  // destruction; C++ makes the initialisation of a function-local static thread-safe.
  static const PlaysDb* const plays = new PlaysDb();
  return *plays;
}
PlaysDb::PlaysDb(RepoContext context) : context_(std::move(context)) {}

Status PlaysDb::SavePlay(Play& play) const {
  // One EventsDb over the same context serves both event lookups below.
  EventsDb events(context_);
  // Filled before the team lookup below, which reads the event by this guid; an event read failure
  // returns before anything is written.
  if (play.football_event_guid.empty()) {
    ASSIGN_OR_RETURN(models::FootballEvent event, events.GetEventById(play.football_event_id));
    play.football_event_guid = event.guid;
  }
  // The time is now minus milliseconds_ago, split into seconds and nanoseconds. With now = 100 s +
  // 300,000,000 ns and milliseconds_ago = 2500, FromUnix gets 98 s and -200,000,000 ns as they
  // are, with now's offset. A value of 0 or less takes now itself.
  if (play.client_created_at.IsZero()) {
    const models::Time now = models::Time::Now();
    play.client_created_at =
        play.milliseconds_ago <= 0
            ? now
            : models::Time::FromUnix(
                  now.UnixSeconds() - play.milliseconds_ago / 1000,
                  int64_t{now.Nanos()} - (play.milliseconds_ago % 1000) * 1'000'000,
                  now.OffsetSeconds());
  }
  // A team_id of 0 means not given; the event is read by the guid filled above.
  if (play.team_id == 0) {
    ASSIGN_OR_RETURN(models::FootballEvent event, events.GetEvent(play.football_event_guid));
    play.team_id = event.team_id;
  }
  // `play` is taken by reference, so the caller's play also carries the revision that is written.
  play.revision = Revision();

  // A failed count leads to the insert, which the unique index refuses
  // when the play is in fact stored.
  const int64_t stored = ::db::Count(kPlaysCollection, ByGuid(play.guid)).value_or(0);
  // On the insert path the whole play is written in one call, including synced, favorites and both
  // lists.
  if (stored == 0) return ::db::Upsert(kPlaysCollection, std::nullopt, play);

  // On the update path every operation goes in one bulk, in order: the key set first, then one
  // replace per carried entry.
  std::vector<::db::BulkUpdateOp> actions;
  // PickKeys cuts the play's full document down to the listed keys, so any stored key not listed
  // keeps its value.
  actions.push_back(
      {ByGuid(play.guid), Document{{"$set", PickKeys(models::ToDocument(play), kSavedPlayKeys)}}});
  // An absent list leaves the stored list as it is; a present but empty list replaces nothing and
  // removes no stored entry.
  if (play.images.has_value()) {
    for (const models::Play_Image& image : *play.images) {
      AppendReplaceEntry(actions, play.guid, "images", image.guid, models::EncodeValue(image));
    }
  }
  if (play.videos.has_value()) {
    for (const models::Play_Video& video : *play.videos) {
      AppendReplaceEntry(actions, play.guid, "videos", video.guid, models::EncodeValue(video));
    }
  }
  // The bulk's status is the result of the update path.
  return ::db::BulkUpdate(kPlaysCollection, actions);
}

Status PlaysDb::SaveEntry(std::string_view play_guid, const std::string& list,
                          std::string_view entry_guid, Value entry) const {
  // The bulk reports no match counts: without this check an unknown play
  // would be reported as saved with nothing stored.
  ASSIGN_OR_RETURN(int64_t stored, ::db::Count(kPlaysCollection, ByGuid(play_guid)));
  // Reached only after a successful count; a count error has already been returned, so in either
  // failing case nothing is written.
  if (stored == 0) return apperrors::RecordNotFound();
  std::vector<::db::BulkUpdateOp> actions;
  // The entry replace comes before the revision stamp in the same bulk.
  AppendReplaceEntry(actions, play_guid, list, entry_guid, std::move(entry));
  actions.push_back({ByGuid(play_guid), StampRevision(Revision())});
  return ::db::BulkUpdate(kPlaysCollection, actions);
}

// The entry's own play_guid picks the play, and its guid picks which stored entry it replaces.
Status PlaysDb::SavePlayImage(const models::Play_Image& image) const {
  return SaveEntry(image.play_guid, "images", image.guid, models::EncodeValue(image));
}

Status PlaysDb::SavePlayVideo(const models::Play_Video& video) const {
  return SaveEntry(video.play_guid, "videos", video.guid, models::EncodeValue(video));
}

Status PlaysDb::PatchPlay(models::PlayPatch& patch) const {
  if (!patch.guid.has_value()) {
    return Status::InvalidArgument("A play patch needs the play's guid.");
  }
  // Stamped on the caller's patch, so the written document and the caller hold the same revision.
  patch.revision = Revision();
  // As in SavePlay, a failed count is taken as zero and leads to the insert.
  const int64_t stored = ::db::Count(kPlaysCollection, ByGuid(*patch.guid)).value_or(0);
  if (stored == 0) return ::db::Upsert(kPlaysCollection, std::nullopt, patch);
  // $set of the whole patch document, not of picked keys as in SavePlay.
  return ::db::BulkUpdate(kPlaysCollection,
                          {{ByGuid(*patch.guid), Document{{"$set", models::ToDocument(patch)}}}});
}

Status PlaysDb::PatchPlayFields(const models::PlayPatch& patch,
                                const std::vector<std::string>& changed) const {
  if (!patch.guid.has_value()) {
    return Status::InvalidArgument("A play patch needs the play's guid.");
  }
  // The patch's full document, from which each kept field's value is taken under its database key.
  const Document full = models::ToDocument(patch);
  Document set;
  // Visits every field of the patch form, so a name in `changed` that the form lacks is never
  // visited and has no effect.
  patch.VisitFields([&](const models::FieldInfo& f, const auto& /*member*/) {
    const std::string_view json = f.JsonKey();
    // The sync state and the creation time are this machine's, the
    // revision the clock's.
    if (json == "guid" || json == "revision" || json == "synced" || json == "client_created_at") {
      return;
    }
    // The JSON key is what `changed` is matched against, but the value is written under f.db,
    // which may differ.
    if (std::find(changed.begin(), changed.end(), json) == changed.end()) return;
    const Value* v = full.Find(f.db);
    // A field missing from the full document is set to a null Value instead of being skipped, so
    // naming it clears the stored value.
    set.Append(std::string(f.db), v != nullptr ? *v : Value());
  });
  // The revision is always set, so an empty `changed` still stamps the play.
  set.Append("revision", Value(Revision()));
  // ::db::Update fills the updated record into this play; only the status is used.
  Play scratch;
  // Unlike PatchPlay, this has no insert path: an unknown guid is not created.
  return ::db::Update(
      kPlaysCollection, ByGuid(*patch.guid),
      ::db::Change{.update = Document{{"$set", std::move(set)}}, .return_new = true}, &scratch);
}

Result<models::PlayPatch> PlaysDb::GetPlayPatch(std::string_view play_guid) const {
  models::PlayPatch patch;
  RETURN_IF_ERROR(::db::Find(kPlaysCollection, ByGuid(play_guid), &patch));
  return patch;
}

// Uses Find, so a missing guid gives the zero Play with an empty guid; callers test guid.empty(),
// as GetTeamGuidForPlay does.
Result<Play> PlaysDb::GetPlay(std::string_view play_guid) const {
  Play play;
  RETURN_IF_ERROR(::db::Find(kPlaysCollection, ByGuid(play_guid), &play));
  return play;
}

// A revision of 0 or less reads every play of the event; revision 61 adds {revision: {$gte: 61}}.
Result<Plays> PlaysDb::GetPlaysForEvent(std::string_view event_guid, int64_t revision) const {
  Document selector{{"football_event_guid", Value(event_guid)}};
  if (revision > 0) selector.Append("revision", Document{{"$gte", Value(revision)}});
  Plays plays;
  RETURN_IF_ERROR(
      ::db::FindAndSort(kPlaysCollection, selector, &plays, {"play_number", "tempcreatedat"}));
  return plays;
}

// The leading '-' sorts play_number descending, so First takes the highest number among the active
// plays.
Result<Play> PlaysDb::GetLatestPlay(std::string_view event_guid) const {
  Play play;
  RETURN_IF_ERROR(
      ::db::First(kPlaysCollection, ActiveOfEvent(event_guid), &play, {"-play_number"}));
  return play;
}

Result<int64_t> PlaysDb::GetNumActivePlaysForEvent(std::string_view event_guid) const {
  // Uses the same selector as GetLatestPlay, so deleted plays and plays with deleted unset are not
  // counted.
  return ::db::Count(kPlaysCollection, ActiveOfEvent(event_guid));
}

// The selector is passed through unchanged; an empty one reads the whole collection.
Result<Plays> PlaysDb::GetPlaysForSelector(const Document& selector) const {
  Plays plays;
  RETURN_IF_ERROR(::db::Find(kPlaysCollection, selector, &plays));
  return plays;
}

// Matches a play when any entry of its images has that guid; the whole play is returned.
Result<Play> PlaysDb::GetPlayFromImageGuid(std::string_view image_guid) const {
  return FindOnePlay(Document{{"images.guid", Value(image_guid)}});
}

// The dotted path runs through two arrays: it matches when any rendition of any video has that
// guid.
Result<Play> PlaysDb::GetPlayFromVideoRenditionGuid(std::string_view video_rendition_guid) const {
  return FindOnePlay(Document{{"videos.renditions_attributes.guid", Value(video_rendition_guid)}});
}

// Same selector as GetPlayFromImageGuid, with a projection that keeps only that image.
Result<Play> PlaysDb::GetPlayWithImage(std::string_view image_guid) const {
  return FindPlayWithOne(Document{{"images.guid", Value(image_guid)}}, "images",
                         Document{{"guid", Value(image_guid)}});
}

// The selector matches any rendition, but the projection tests only rendition 0 of each video. A
// play found through the second rendition of video V therefore comes back with no videos entry.
Result<Play> PlaysDb::GetPlayWithVideo(std::string_view video_rendition_guid) const {
  return FindPlayWithOne(
      Document{{"videos.renditions_attributes.guid", Value(video_rendition_guid)}}, "videos",
      Document{{"renditions_attributes.0.guid", Value(video_rendition_guid)}});
}

// Both conditions apply to the same play: its guid, and some image with that camera_id.
Result<Play> PlaysDb::GetPlayFromImageCameraId(std::string_view play_guid,
                                               int64_t camera_id) const {
  return FindOnePlay(Document{{"guid", Value(play_guid)}, {"images.camera_id", Value(camera_id)}});
}

Result<Play> PlaysDb::GetPlayFromVideoCameraId(std::string_view play_guid,
                                               int64_t camera_id) const {
  return FindOnePlay(Document{{"guid", Value(play_guid)}, {"videos.camera_id", Value(camera_id)}});
}

}  // namespace repos::db
