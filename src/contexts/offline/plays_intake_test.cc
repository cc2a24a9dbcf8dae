// The LAN host's play intake (create, patch) against the real database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apperrors/store_errors.h"
#include "concurrency/testing/waits.h"
#include "contexts/offline/create_play/create_play.h"
#include "contexts/offline/patch_play/patch_play.h"
#include "contexts/offline/testing/intake_fixture.h"
#include "mapdecode/json_to_struct.h"
#include "mapdecode/value.h"

namespace contexts::offline {
namespace {

using create_play::CreatePlayContext;
using create_play::CreatePlayForm;
using testing::kOtherTeam;
using testing::kTeam;

// The 250,000,000 ns are the ".25" fraction. TheFormReadsTheClientsKeys checks with Equal that
// this matches the ISO text it parses.
const models::Time kRecorded = models::Time::FromUnix(1710000000, 250'000'000);

// The defaults are event "e1", which SetUp stores for kTeam, play number 4 and kRecorded as the
// client's time.
CreatePlayForm Form(const std::string& guid, const std::string& event_guid = "e1") {
  CreatePlayForm form;
  form.guid = guid;
  form.football_event_guid = event_guid;
  form.play_number = 4;
  form.client_created_at = kRecorded;
  return form;
}

class PlaysIntakeTest : public testing::IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    // This stops before storing events when the base fixture failed fatally.
    if (HasFatalFailure()) return;
    StoreEvent("e1");
    StoreEvent("theirs", kOtherTeam);
  }
  // Creates as kTeam against the fixture's own plays and events databases.
  apperrors::Result<models::Play> Create(const CreatePlayForm& form) {
    return CreatePlayContext(form, kTeam, plays_, events_).Go();
  }
  // The change map of a body's "football_play" object, as the handler
  // reads it (integers kept exact).
  static mapdecode::Value::Object Changes(const std::string& json) {
    // On a failed parse or a non-object, the failure is recorded and an empty map is returned, so
    // the patch then runs with no changes.
    auto value = mapdecode::ParseJsonExact(json);
    EXPECT_TRUE(value.ok() && value->object_if() != nullptr) << json;
    return value.ok() && value->object_if() != nullptr ? *value->object_if()
                                                       : mapdecode::Value::Object{};
  }
  apperrors::Status Patch(const std::string& play_guid, const std::string& json) {
    // The fixture's media service receives deletions. Events fall back to PatchPlayDeps' default
    // database.
    return patch_play::PatchPlay(play_guid, Changes(json), kTeam,
                                 {.plays = plays_, .media = media_.get()});
  }
  // A created play with a title and an image record.
  models::Play Created(const std::string& guid) {
    CreatePlayForm form = Form(guid);
    form.title = "Dive";
    form.quarter = 2;
    auto created = Create(form);
    EXPECT_TRUE(created.ok());
    models::Play_Image image;
    image.guid = guid + "-img";
    image.play_guid = guid;
    image.camera_id = 1;
    // The image is saved apart from the create, so patch tests can check that images stay
    // untouched.
    EXPECT_TRUE(plays_.SavePlayImage(image).ok());
    return Play(guid);
  }
};

TEST_F(PlaysIntakeTest, TheFormReadsTheClientsKeys) {
  CreatePlayForm form;
  ASSERT_TRUE(mapdecode::JSONToStruct(R"({"guid": "p1", "play_number": 7, "penalty": true,
      "down_id": 2, "distance_id": null, "angle_id": 3, "title": "Dive", "favorite4": true,
      "series": 2, "milliseconds_ago": 1500, "football_event_guid": "e1", "quarter": 4,
      "play_name": "Power", "favorites": "1,2", "visitor_favorites": "3",
      "client_created_at": "2024-03-09T16:00:00.25Z"})",
                                      &form, false)
                  .ok());
  EXPECT_EQ("p1", form.guid);
  EXPECT_EQ(7, form.play_number);
  EXPECT_TRUE(form.penalty);
  EXPECT_EQ(2, form.down_id);
  EXPECT_FALSE(form.distance_id.has_value());
  // A key absent from the JSON stays empty, the same as the explicit null of distance_id.
  EXPECT_FALSE(form.squad_id.has_value());
  EXPECT_EQ(3, form.angle_id);
  EXPECT_EQ("Dive", form.title);
  EXPECT_TRUE(form.favorite4);
  EXPECT_EQ(1500, form.milliseconds_ago);
  EXPECT_EQ(4, form.quarter);
  EXPECT_EQ("Power", form.play_name);
  EXPECT_EQ("1,2", form.favorites);
  EXPECT_EQ("3", form.visitor_favorites);
  EXPECT_TRUE(form.client_created_at.Equal(kRecorded));
}

TEST_F(PlaysIntakeTest, CreateRefusals) {
  StorePlay("stored", "e1");
  // The empty event GUID shows that the taken check runs before any event check, since the
  // expected text is the taken one.
  CreatePlayForm taken = Form("stored", "");  // taken before any check of the form
  const struct {
    const char* name;
    CreatePlayForm form;
    std::string want;
  } kCases[] = {
      {"guid stored", taken, "A play with the guid stored has already been taken"},
      {"no guid", Form("", ""), std::string(create_play::kGuidRequiredText)},
      {"no event guid", Form("p1", ""), std::string(create_play::kEventGuidRequiredText)},
      {"another team's event", Form("p1", "theirs"),
       std::string(create_play::kEventGuidRequiredText)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = Create(c.form);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(apperrors::Code::kInvalidArgument, refused.status().code());
    EXPECT_EQ(c.want, refused.status().message());
  }
  // Only the play stored at the start remains, so no refusal wrote anything.
  EXPECT_EQ(1u, Raw(repos::db::kPlaysCollection, {}).size());
}

TEST_F(PlaysIntakeTest, CreateKeepsTheClientsRecordingTimeAndTakesTheEventsTeam) {
  revision_ = 21;
  CreatePlayForm form = Form("p1");
  form.title = "Dive";
  form.milliseconds_ago = 99999;  // a recording time of its own wins
  auto created = Create(form);
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(Play("p1"), *created) << "read back from the store";
  EXPECT_TRUE(created->client_created_at.Equal(kRecorded));
  EXPECT_EQ(kTeam, created->team_id);
  EXPECT_EQ("e1", created->football_event_guid);
  EXPECT_EQ("Dive", created->title);
  EXPECT_EQ(21, created->revision);
  EXPECT_FALSE(created->synced);
  EXPECT_FALSE(created->deleted);
  EXPECT_TRUE(created->temp_created_at.IsZero());

  // A create whose event is not stored still succeeds, with team 0.
  auto orphan = Create(Form("p2", "not-stored"));
  ASSERT_TRUE(orphan.ok()) << orphan.status().message();
  EXPECT_EQ(0, orphan->team_id) << "an event that is not stored";
}

// With no client time, the stored time is now minus milliseconds_ago. Adding ago back must land
// between the clock readings around the call, for both 1500 and 0.
TEST_F(PlaysIntakeTest, CreateWithoutARecordingTimeCountsBackFromNow) {
  for (int64_t ago : {int64_t{1500}, int64_t{0}}) {
    SCOPED_TRACE(ago);
    CreatePlayForm form = Form("p" + std::to_string(ago));
    form.client_created_at = models::Time();
    form.milliseconds_ago = ago;
    const auto before = std::chrono::system_clock::now();
    auto created = Create(form);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(created.ok()) << created.status().message();
    const auto at = created->client_created_at.ToSystemClock() + std::chrono::milliseconds(ago);
    // Stored to the millisecond.
    EXPECT_GE(at, before - std::chrono::milliseconds(1));
    EXPECT_LE(at, after);
  }
}

// Six threads create one GUID at once. Exactly one succeeds and any other ends with the taken
// message.
TEST_F(PlaysIntakeTest, ConcurrentCreatesOfOneGuidStoreOnePlay) {
  constexpr int kRequests = 6;
  std::atomic<int> stored{0};
  std::vector<std::string> refusals(kRequests);
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&, i] {
      CreatePlayForm form = Form("same");
      form.play_number = i;
      auto created = Create(form);
      if (created.ok()) {
        ++stored;
      } else {
        refusals[i] = created.status().message();
      }
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(1, stored.load());
  for (const std::string& r : refusals) {
    // An empty entry belongs to the thread whose create succeeded.
    if (!r.empty()) EXPECT_EQ("A play with the guid same has already been taken", r);
  }
  EXPECT_EQ(1u, Raw(repos::db::kPlaysCollection, {}).size());
}

TEST_F(PlaysIntakeTest, PatchWritesTheChangesKeepingSyncedAndTheRecordingTime) {
  const models::Play before = Created("p1");
  revision_ = 70;
  ASSERT_TRUE(Patch("p1", R"({"title": null, "play_number": 9, "favorite": true,
      "synced": true, "client_created_at": "2030-01-01T00:00:00Z", "unknown_key": 1})")
                  .ok());
  const models::Play after = Play("p1");
  EXPECT_FALSE(after.title.has_value()) << "null clears";
  EXPECT_EQ(9, after.play_number);
  EXPECT_TRUE(after.favorite);
  EXPECT_EQ(2, after.quarter) << "absent keys keep their stored values";
  EXPECT_FALSE(after.synced);
  EXPECT_TRUE(after.client_created_at.Equal(kRecorded));
  // The write is stamped with the fixture's revision at the time of the patch, 70, not the
  // revision from the create.
  EXPECT_EQ(70, after.revision);
  EXPECT_EQ(before.images, after.images) << "images are not part of the patch";
}

// The upload pipeline stores the cloud's answer for the play (its cloud id,
// then synced) while a LAN client patches it: the patch keeps the answer,
// or finds the play synced and is refused. It starts a little later each
// round, so that the answer falls at each point of it in turn.
TEST_F(PlaysIntakeTest, APatchBesideThePipelinesStoreKeepsTheCloudIdAndSynced) {
  // Counts rounds whose stored play lost the pipeline's cloud id or synced flag. The delay of 20
  // µs times (round % 50) runs from 0 to 980 µs, twice over 100 rounds.
  int undone = 0;
  for (int round = 0; round < 100; ++round) {
    const std::string guid = "race-" + std::to_string(round);
    models::Play answer = StorePlay(guid, "e1");
    answer.id = 800 + round;
    apperrors::Status patched;
    concurrency::testing::RunBeside(
        [&] {
          EXPECT_TRUE(plays_.SavePlay(answer).ok());
          EXPECT_TRUE(plays_.SyncPlay(guid, true).ok());
        },
        std::chrono::microseconds(20 * (round % 50)),
        [&] { patched = Patch(guid, R"({"down_id": 2})"); });
    if (!patched.ok()) {
      // The only allowed refusal is the one for a play found synced.
      EXPECT_EQ(patch_play::kNotOwnerText, patched.message());
    }
    const models::Play stored = Play(guid);
    undone += stored.id != 800 + round || !stored.synced;
  }
  EXPECT_EQ(0, undone);
}

TEST_F(PlaysIntakeTest, PatchIsWrittenUnderThePathsPlayWhateverTheBodysGuid) {
  Created("p1");
  const models::Play other = Created("p2");
  // The body's "guid" of p2 is ignored. The title lands on p1 and p2 compares equal to its earlier
  // read.
  ASSERT_TRUE(Patch("p1", R"({"guid": "p2", "title": "Moved?"})").ok());
  EXPECT_EQ("Moved?", Play("p1").title);
  EXPECT_EQ(other, Play("p2"));
  ASSERT_TRUE(Patch("p1", R"({"guid": "new-guid"})").ok());
  // Reading a GUID that is not stored yields a play with an empty GUID.
  EXPECT_TRUE(Play("new-guid").guid.empty()) << "no play is made under the body's guid";
}

TEST_F(PlaysIntakeTest, PatchRefusalsWriteNothing) {
  const models::Play mine = Created("p1");
  models::Play synced = Created("synced");
  ASSERT_TRUE(plays_.SyncPlay("synced", true).ok());
  synced = Play("synced");
  StorePlay("theirs-play", "theirs", kOtherTeam);
  const models::Play theirs = Play("theirs-play");
  // Any write would carry revision 80 and so break the equality checks at the end.
  revision_ = 80;

  const struct {
    const char* name;
    std::string guid, json, want;
  } kCases[] = {
      {"not stored", "missing", R"({"title": "x"})", std::string(models::kPlayNotFoundMessage)},
      {"another team's", "theirs-play", R"({"title": "x"})",
       std::string(models::kPlayNotFoundMessage)},
      {"synced", "synced", R"({"title": "x", "synced": false})",
       std::string(patch_play::kNotOwnerText)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Patch(c.guid, c.json).message());
  }
  // An empty change map is refused as not found too, and IsPlayNotFoundError recognises that
  // status.
  EXPECT_TRUE(models::IsPlayNotFoundError(Patch("missing", "{}")));

  const apperrors::Status wrong_type = Patch("p1", R"({"title": "x", "play_number": "nine"})");
  EXPECT_FALSE(wrong_type.ok());
  EXPECT_NE(std::string::npos, wrong_type.message().find("play_number")) << wrong_type.message();

  EXPECT_EQ(mine, Play("p1"));
  EXPECT_EQ(synced, Play("synced"));
  EXPECT_EQ(theirs, Play("theirs-play"));
  EXPECT_TRUE(Play("missing").guid.empty());
}

TEST_F(PlaysIntakeTest, PatchThatDeletesQueuesThePlaysMedia) {
  Created("p1");
  Created("p2");
  for (const char* play : {"p1", "p2"}) {
    // Play folders live under the team GUID, one per play.
    tree_.AddPlayFolder(std::string(testing::kTeamGuid) + "/" + play);
  }
  ASSERT_TRUE(Patch("p1", R"({"deleted": true})").ok());
  EXPECT_TRUE(Play("p1").deleted);
  // Deletion is queued, not immediate, so the test polls until p1's folder is gone. p2's folder
  // must survive.
  EXPECT_TRUE(queues::media::testing::WaitFor(
      [&] { return !queues::media::testing::Exists(PlayFolder("p1")); }));
  EXPECT_TRUE(queues::media::testing::Exists(PlayFolder("p2")));
}

}  // namespace
}  // namespace contexts::offline
