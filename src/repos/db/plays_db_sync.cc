// PlaysDb: sync state, hard delete, team lookup and per-event counts.
#include <memory>
#include <utility>
#include <vector>

#include "db/typed.h"
#include "models/accounts.h"
#include "models/bson_form.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/store_documents.h"

namespace repos::db {

namespace {

using apperrors::Result;
using apperrors::Status;
using bsondoc::Array;
using bsondoc::Document;
using bsondoc::Value;

Document ByGuid(std::string_view guid) { return Document{{"guid", Value(guid)}}; }

// Builds {op: [args...]}, the form of an aggregation operator call.
Document Expr(const char* op, Array args) { return Document{{op, Value(std::move(args))}}; }

// [true] in place of the flags of a list that is empty or missing, so that
// the unwinds keep the play; "$<list>.synced" otherwise.
Document FlagsOrTrue(const std::string& list) {
  const std::string path = "$" + list;
  // $ifNull turns a missing or null list into an empty array, so $size always gets an array.
  Document size{{"$size", Expr("$ifNull", {Value(path), Value(Array{})})}};
  // Images [{synced:false},{synced:true}] give "$images.synced", that is [false, true]. A missing
  // or empty list gives the literal [true], which counts as synced.
  return Expr("$cond",
              {Expr("$eq", {Value(std::move(size)), Value(int32_t{0})}),
               Document{{"$literal", Value(Array{Value(true)})}}, Value(path + ".synced")});
}

}  // namespace

// The seven stages of the per-event counts. A play counts as unsynced when
// its own synced is false or an image or video has synced false.
std::vector<Document> SyncedUnSyncedCountsPipeline(int64_t team_id) {
  std::vector<Document> stages;
  // The team's plays whose deleted is false; a missing deleted does not match.
  stages.push_back(
      Document{{"$match", Document{{"team_id", Value(team_id)}, {"deleted", Value(false)}}}});
  // Keeps only what the later stages read; the two flag arrays come from FlagsOrTrue.
  stages.push_back(Document{{"$project", Document{{"football_event_guid", Value(int32_t{1})},
                                                  {"synced", Value(int32_t{1})},
                                                  {"imagesSynced", FlagsOrTrue("images")},
                                                  {"videosSynced", FlagsOrTrue("videos")}}}});
  // Unwinding both arrays gives one document per pair of image and video flags: 2 images and 1
  // video give 2 documents. An empty array would drop the play, hence the [true].
  stages.push_back(Document{{"$unwind", Value("$imagesSynced")}});
  stages.push_back(Document{{"$unwind", Value("$videosSynced")}});
  // Regroups the pairs by play _id. $max over the booleans is true when any pair had a false flag,
  // and $first takes fields that are equal across pairs.
  stages.push_back(Document{
      {"$group",
       Document{{"_id", Value("$_id")},
                {"football_event_guid", Document{{"$first", Value("$football_event_guid")}}},
                {"synced", Document{{"$first", Value("$synced")}}},
                {"hasUnSyncedImages",
                 Document{{"$max", Expr("$eq", {Value("$imagesSynced"), Value(false)})}}},
                {"hasUnSyncedVideos",
                 Document{{"$max", Expr("$eq", {Value("$videosSynced"), Value(false)})}}}}}});
  // A null or missing play synced is not equal to false, so such a play counts as synced unless
  // one of its entries is false.
  Document unsynced_test = Expr("$or", {Expr("$eq", {Value("$synced"), Value(false)}),
                                        Expr("$eq", {Value("$hasUnSyncedImages"), Value(true)}),
                                        Expr("$eq", {Value("$hasUnSyncedVideos"), Value(true)})});
  // The second group is per event: totalPlays adds 1 per play, and unSyncedPlays adds 1 per play
  // that passes the test.
  stages.push_back(Document{
      {"$group",
       Document{{"_id", Value("$football_event_guid")},
                {"unSyncedPlays",
                 Document{{"$sum", Expr("$cond", {Value(std::move(unsynced_test)),
                                                  Value(int32_t{1}), Value(int32_t{0})})}}},
                {"totalPlays", Document{{"$sum", Value(int32_t{1})}}}}}});
  // synced_plays is total minus unsynced; for example 8 - 4 = 4.
  stages.push_back(Document{
      {"$project", Document{{"football_event_guid", Value("$_id")},
                            {"total_plays", Value("$totalPlays")},
                            {"synced_plays",
                             Expr("$subtract", {Value("$totalPlays"), Value("$unSyncedPlays")})},
                            {"unsynced_plays", Value("$unSyncedPlays")}}}});
  return stages;
}

// On an unknown guid this gives the client's not-found error, as the tests check; the scratch play
// only receives the updated record.
Status PlaysDb::StampPlay(std::string_view play_guid) const {
  models::Play scratch;
  return ::db::Update(kPlaysCollection, ByGuid(play_guid),
                      ::db::Change{.update = StampRevision(Revision()), .return_new = true},
                      &scratch);
}

Status PlaysDb::SyncPlay(std::string_view play_guid, bool sync) const {
  models::Play scratch;
  Document set{{"revision", Value(Revision())}, {"synced", Value(sync)}};
  return ::db::Update(
      kPlaysCollection, ByGuid(play_guid),
      ::db::Change{.update = Document{{"$set", std::move(set)}}, .return_new = true}, &scratch);
}

Status PlaysDb::SetPlayDeleted(std::string_view play_guid, bool deleted) const {
  models::Play scratch;
  Document set{{"deleted", Value(deleted)}, {"revision", Value(Revision())}};
  return ::db::Update(
      kPlaysCollection, ByGuid(play_guid),
      ::db::Change{.update = Document{{"$set", std::move(set)}}, .return_new = true}, &scratch);
}

Status PlaysDb::HardDeletePlay(std::string_view play_guid) const {
  return ::db::Delete(kPlaysCollection, ByGuid(play_guid));
}

Status PlaysDb::HardDeleteSyncedPlay(std::string_view play_guid) const {
  // No entry of the list lacks a cloud id or is unsynced; a missing or
  // empty list has none.
  const auto all_synced = [] {
    // An entry is unsynced when its id is not above 0 ($not also matches a missing or null id) or
    // when its synced is anything but true.
    const Document unsynced{
        {"$or",
         Value(Array{Value(Document{{"id", Document{{"$not", Document{{"$gt", int64_t{0}}}}}}}),
                     Value(Document{{"synced", Document{{"$ne", true}}}})})}};
    return Document{{"$not", Document{{"$elemMatch", unsynced}}}};
  };
  // Every condition sits in one delete filter, so the check and the removal happen in a single
  // database operation.
  Document selector = ByGuid(play_guid);
  // A play with no cloud id, or with an id of 0 or less, is never removed here.
  selector.Set("id", Document{{"$gt", int64_t{0}}});
  selector.Set("synced", true);
  selector.Set("images", all_synced());
  selector.Set("videos", all_synced());
  return ::db::Delete(kPlaysCollection, selector);
}

Result<std::string> PlaysDb::GetTeamGuidForPlay(std::string_view play_guid) const {
  ASSIGN_OR_RETURN(models::Play play, GetPlay(play_guid));
  // A play that is not stored has no team, not the team whose id is 0.
  if (play.guid.empty()) return std::string();
  models::Team team;
  // When no team has that id, Find leaves the team zero, so the empty guid is returned with no
  // error.
  RETURN_IF_ERROR(::db::Find(kTeamsCollection, Document{{"id", Value(play.team_id)}}, &team));
  return team.guid;
}

bool PlaysDb::IsPlayFullySynced(std::string_view play_guid) const {
  // A dotted match on an array is true when any entry has synced false; a null or missing flag is
  // not false.
  Document unsynced{
      {"$or", Array{Document{{"synced", Value(false)}}, Document{{"images.synced", Value(false)}},
                    Document{{"videos.synced", Value(false)}}}}};
  Document selector{{"$and", Array{ByGuid(play_guid), std::move(unsynced)}}};
  Result<int64_t> count = ::db::Count(kPlaysCollection, selector);
  // A failed count counts as not fully synced.
  return count.ok() && *count == 0;
}

Result<PlayCountsList> PlaysDb::GetSyncedUnSyncedCounts(int64_t team_id) const {
  // Filled through the mutable pointer, then returned as a pointer to const.
  auto counts = std::make_shared<std::vector<models::Play_Counts>>();
  RETURN_IF_ERROR(
      ::db::Pipe(kPlaysCollection, SyncedUnSyncedCountsPipeline(team_id), counts.get()));
  return PlayCountsList(std::move(counts));
}

}  // namespace repos::db
