/*
 * Tests PlaysDb's sync-state writes, hard delete, team lookup, full-sync check and per-event
 * counts against the store that RepoTest provides. PlayWith builds plays with chosen synced flags
 * on the play and on each image and video, and these are saved through SavePlay. Patch inserts
 * plays through PatchPlay, so they are stored in the patch form, possibly without a synced value.
 * The count test checks the pipeline against CountByHand over the stored documents, then against
 * numbers written out, so the hand count is checked too.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apperrors/store_errors.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/testing/repo_test.h"

namespace repos::db {
namespace {

using bsondoc::Document;
using bsondoc::Value;
using models::Play;

// Entry guids are built from the play guid, such as p1-i0 and p1-v0, so they stay distinct across
// plays. Both lists are always present, empty when no flags are given.
Play PlayWith(const std::string& guid, const std::string& event_guid, bool synced,
              std::vector<bool> image_flags, std::vector<bool> video_flags, bool deleted = false,
              int64_t team_id = 12) {
  Play p;
  p.guid = guid;
  p.football_event_guid = event_guid;
  p.team_id = team_id;
  p.synced = synced;
  p.deleted = deleted;
  // A nonzero creation time, so SavePlay does not work it out from the clock.
  p.client_created_at = models::Time::FromUnix(1'700'000'000, 0);
  p.images.emplace();
  for (size_t i = 0; i < image_flags.size(); ++i) {
    models::Play_Image img;
    img.guid = guid + "-i" + std::to_string(i);
    img.play_guid = guid;
    img.synced = image_flags[i];
    p.images->push_back(img);
  }
  p.videos.emplace();
  for (size_t i = 0; i < video_flags.size(); ++i) {
    models::Play_Video v;
    v.guid = guid + "-v" + std::to_string(i);
    v.play_guid = guid;
    v.synced = video_flags[i];
    p.videos->push_back(v);
  }
  return p;
}

class PlaysSyncTest : public testing::RepoTest {
 protected:
  // Taken by value because SavePlay completes the play in place; the guid goes into the failure
  // message.
  void Save(Play p) {
    auto s = plays_.SavePlay(p);
    ASSERT_TRUE(s.ok()) << p.guid << ": " << s.message();
  }
  void Patch(const std::string& guid, const std::string& event_guid, std::optional<bool> synced) {
    models::PlayPatch patch;
    patch.guid = guid;
    patch.football_event_guid = event_guid;
    // Team 12, the same as PlayWith's default, so patch-inserted plays count for the tested team.
    patch.team_id = 12;
    patch.deleted = false;
    // std::nullopt leaves the inserted play without a synced value.
    patch.synced = synced;
    ASSERT_TRUE(plays_.PatchPlay(patch).ok()) << guid;
  }

  // Built over the test's context, so a revision_ set in a test is the revision the next write
  // stamps, as the checks for 60 and 61 show.
  PlaysDb plays_{Context()};
};

TEST_F(PlaysSyncTest, StampSyncAndHardDelete) {
  Save(PlayWith("p1", "e1", true, {true}, {false}));
  revision_ = 60;
  ASSERT_TRUE(plays_.StampPlay("p1").ok());
  EXPECT_EQ(plays_.GetPlay("p1")->revision, 60);

  revision_ = 61;
  ASSERT_TRUE(plays_.SyncPlay("p1", false).ok());
  Play after = *plays_.GetPlay("p1");
  EXPECT_FALSE(after.synced);
  EXPECT_EQ(after.revision, 61);
  EXPECT_TRUE((*after.images)[0].synced);  // entries keep their own flags
  EXPECT_FALSE((*after.videos)[0].synced);
  ASSERT_TRUE(plays_.SyncPlay("p1", true).ok());
  EXPECT_TRUE(plays_.GetPlay("p1")->synced);

  // Updates on an unknown guid give the client's not-found error and log the failed update.
  EXPECT_TRUE(apperrors::IsClientNotFound(plays_.StampPlay("missing")));
  EXPECT_TRUE(apperrors::IsClientNotFound(plays_.SyncPlay("missing", true)));
  EXPECT_NE(TakeLog().find("DB Update Failed not found"), std::string::npos);

  ASSERT_TRUE(plays_.HardDeletePlay("p1").ok());
  // After a hard delete GetPlay returns the zero record, and a second delete is RecordNotFound.
  EXPECT_EQ(plays_.GetPlay("p1")->guid, "");
  EXPECT_TRUE(apperrors::IsRecordNotFound(plays_.HardDeletePlay("p1")));
}

TEST_F(PlaysSyncTest, TeamGuidOfPlay) {
  models::Team team;
  team.id = 12;
  team.guid = "team-guid";
  ASSERT_TRUE(::db::Upsert(kTeamsCollection, std::nullopt, team).ok());
  Save(PlayWith("p1", "e1", true, {}, {}));
  // No team with id 404 is stored.
  Save(PlayWith("orphan", "e1", true, {}, {}, false, 404));
  EXPECT_EQ(plays_.GetTeamGuidForPlay("p1").value_or("?"), "team-guid");
  // An orphan team and a missing play both give the empty guid rather than an error.
  EXPECT_EQ(plays_.GetTeamGuidForPlay("orphan").value_or("?"), "");
  EXPECT_EQ(plays_.GetTeamGuidForPlay("missing").value_or("?"), "");
}

TEST_F(PlaysSyncTest, FullySyncedFollowsThePlayAndItsEntries) {
  struct Case {
    const char* guid;
    bool synced;
    std::vector<bool> images, videos;
    bool want;
  };
  // no-media has empty lists, which have no false entry, so it is fully synced.
  const Case cases[] = {
      {"all-synced", true, {true, true}, {true}, true},
      {"video-unsynced", true, {true, true}, {false}, false},
      {"image-unsynced", true, {false}, {}, false},
      {"play-unsynced", false, {}, {}, false},
      {"no-media", true, {}, {}, true},
  };
  for (const Case& c : cases) Save(PlayWith(c.guid, "e1", c.synced, c.images, c.videos));
  // Inserted by patch with no synced value, which is not false, so it counts as fully synced.
  Patch("null-synced", "e1", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guid);
    EXPECT_EQ(plays_.IsPlayFullySynced(c.guid), c.want);
  }
  EXPECT_TRUE(plays_.IsPlayFullySynced("null-synced"));
  EXPECT_TRUE(plays_.IsPlayFullySynced("not-stored"));

  // A database that cannot answer: not synced, and the counts fail.
  ::db::CloseSession();
  EXPECT_FALSE(plays_.IsPlayFullySynced("all-synced"));
  EXPECT_FALSE(plays_.GetSyncedUnSyncedCounts(12).ok());
}

// The counts rule computed by hand from the stored documents: a play is
// unsynced when its own synced, or an image's or video's, is false (a null
// or missing flag is not false).
std::map<std::string, models::Play_Counts> CountByHand(const std::vector<Document>& plays,
                                                       int64_t team_id) {
  // Only an explicit false counts, matching the pipeline's $eq with false.
  auto is_false = [](const Document& d) {
    const Value* v = d.Find("synced");
    return v != nullptr && *v == Value(false);
  };
  auto any_false = [&](const Document& d, const char* list) {
    const Value* v = d.Find(list);
    // A missing list, or a value that is not an array, has no false entry.
    if (v == nullptr || v->array_if() == nullptr) return false;
    for (const Value& e : *v->array_if()) {
      if (e.document_if() != nullptr && is_false(*e.document_if())) return true;
    }
    return false;
  };
  std::map<std::string, models::Play_Counts> out;
  for (const Document& p : plays) {
    // The same filter as the pipeline's $match stage.
    if (*p.Find("team_id") != Value(team_id) || *p.Find("deleted") == Value(true)) continue;
    const bool unsynced = is_false(p) || any_false(p, "images") || any_false(p, "videos");
    const std::string event = *p.Find("football_event_guid")->string_if();
    models::Play_Counts& c = out[event];
    c.football_event_guid = event;
    ++c.total_plays;
    // Increments whichever counter the rule picks for this play.
    ++(unsynced ? c.unsynced_plays : c.synced_plays);
  }
  return out;
}

TEST_F(PlaysSyncTest, CountsPerEventMatchTheRuleByHand) {
  // e1: synced, unsynced by a video, by an image, by itself, patch-inserted
  // (no lists) synced and unsynced, a deleted one; e2: synced and unsynced;
  // e3 only deleted; another team's play in e1.
  Save(PlayWith("e1-synced", "e1", true, {true, true}, {true, true}));
  Save(PlayWith("e1-video", "e1", true, {true, true}, {false}));
  Save(PlayWith("e1-image", "e1", true, {true, false}, {}));
  Save(PlayWith("e1-self", "e1", false, {}, {}));
  Save(PlayWith("e1-bare", "e1", true, {}, {}));
  Patch("e1-patch-synced", "e1", true);
  Patch("e1-patch-null", "e1", std::nullopt);
  Patch("e1-patch-unsynced", "e1", false);
  Save(PlayWith("e1-deleted", "e1", false, {false}, {false}, true));
  Save(PlayWith("e2-synced", "e2", true, {true}, {true}));
  Save(PlayWith("e2-unsynced", "e2", true, {}, {true, false}));
  Save(PlayWith("e3-deleted", "e3", false, {}, {}, true));
  Save(PlayWith("other-team", "e1", false, {}, {}, false, 13));

  auto counts = plays_.GetSyncedUnSyncedCounts(12);
  ASSERT_TRUE(counts.ok()) << counts.status().message() << TakeLog();
  std::map<std::string, models::Play_Counts> got;
  for (const auto& c : **counts) got[c.football_event_guid] = c;

  // The hand count runs over every stored document of the collection, for team 12.
  std::map<std::string, models::Play_Counts> want = CountByHand(Raw(kPlaysCollection, {}), 12);
  EXPECT_EQ(got, want);
  // The same numbers written out, so that the hand count is checked too.
  ASSERT_EQ(got.size(), 2u);
  // e1 has 8 plays: five saved and three patched, with e1-deleted and other-team left out. Synced
  // are e1-synced, e1-bare, e1-patch-synced and e1-patch-null.
  EXPECT_EQ(got["e1"].total_plays, 8);
  EXPECT_EQ(got["e1"].synced_plays, 4);
  EXPECT_EQ(got["e1"].unsynced_plays, 4);
  // e2 has one synced play and one unsynced by its second video. e3 is absent because its only
  // play is deleted.
  EXPECT_EQ(got["e2"].total_plays, 2);
  EXPECT_EQ(got["e2"].synced_plays, 1);

  // A team with no plays gives an empty list, not an error.
  auto nobody = plays_.GetSyncedUnSyncedCounts(99);
  ASSERT_TRUE(nobody.ok());
  EXPECT_TRUE((*nobody)->empty());
}

}  // namespace
}  // namespace repos::db
