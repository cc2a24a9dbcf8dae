/*
 * Exercises PlaysApi against the fake cloud service and the fake LAN host, checking both the
 * requests each remote recorded and what ended up in the local plays store. Each test seeds the
 * local database through PlaysDb and EventsDb, seeds or scripts the remote, then calls a PlaysApi
 * that Api() builds fresh over new database handles. SetUp resets the plays and events cursors so
 * every test starts with full fetches, and tests that loop over both app modes reset the plays
 * cursors again for each mode. A media-deletion callback records each play GUID it is given in
 * deleted_media_, so tests can count the calls.
 */
#include "repos/api/plays/plays_api.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apperrors/store_errors.h"
#include "db/db.h"
#include "repos/api/testing/remote_test.h"

namespace repos::api::plays {
namespace {

using ::api::AppMode;
using ::api::testing::Answer;
using repos::api::testing::cloud;
using repos::api::testing::Json;

// Registered during static initialization, so gtest runs the environment's setup before any test
// in this binary and takes ownership of it. The pointer is kept only so the registration happens.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

// The event's cloud id. It appears in cloud paths such as "/api/v1/football_events/501/plays" and
// as football_event_id in RemotePlay, which is how the fake cloud matches plays to the event.
constexpr int64_t kEventId = 501;

// Builds a media record with only the fields the merge checks use. The file name defaults to empty
// and synced defaults to false, which is the state of media that exists only on this machine.
models::Play_Image Img(std::string guid, std::string play_guid, std::string filename = "",
                       bool synced = false) {
  models::Play_Image i;
  i.guid = std::move(guid);
  i.play_guid = std::move(play_guid);
  i.filename = std::move(filename);
  i.synced = synced;
  return i;
}

models::Play_Video Vid(std::string guid, std::string play_guid) {
  models::Play_Video v;
  v.guid = std::move(guid);
  v.play_guid = std::move(play_guid);
  return v;
}

class PlaysApiTest : public repos::api::testing::RemoteRepoTest {
 protected:
  // Stops early after a fatal failure in the base setup, because the database context may then be
  // unusable. The cursor resets keep fetch state from an earlier test from adding a cursor to the
  // first GetPlaysForEvent request.
  void SetUp() override {
    RemoteRepoTest::SetUp();
    if (HasFatalFailure()) return;
    ResetPlaysCursors();
    events::ResetEventsCursor();
  }

  repos::db::PlaysDb Plays() { return repos::db::PlaysDb(Context()); }
  repos::db::EventsDb Events() { return repos::db::EventsDb(Context()); }

  // Each call builds a new PlaysApi. The nested EventsApi gets no media deleter. The play media
  // deleter always succeeds and appends the GUID, so it captures this, and the returned object
  // must not outlive the fixture.
  PlaysApi Api() {
    return PlaysApi(PlaysApiDeps{
        .plays_db = Plays(),
        .events_db = Events(),
        .events_api = events::EventsApi(
            events::EventsApiDeps{.events_db = Events(), .delete_media_for_event = nullptr}),
        .delete_media_for_play =
            [this](std::string_view guid) {
              deleted_media_.emplace_back(guid);
              return apperrors::Status::Ok();
            },
    });
  }

  // An ASSERT inside a void helper returns only from the helper. A failed save is recorded as a
  // fatal failure, but the calling test keeps running.
  void StoreEvent(const std::string& guid, int64_t id, bool synced) {
    models::FootballEvent e;
    e.guid = guid;
    e.id = id;
    e.name = "Game";
    e.team_id = kTeam;
    e.synced = synced;
    ASSERT_TRUE(Events().SaveEvent(e).ok());
  }

  // On a read failure it records a non-fatal failure and returns a default Play, so callers can
  // chain field checks without crashing.
  models::Play Stored(const std::string& guid) {
    auto p = Plays().GetPlay(guid);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : models::Play{};
  }

  // A play of the event as the remote party holds it, with one image.
  Json RemotePlay(const std::string& guid, const std::string& title) {
    // The image GUID is derived from the play's GUID: RemotePlay("p2", ...) yields image "p2-img".
    // Both football_event_id and football_event_guid are set, so the play is listed by the cloud,
    // which matches plays by event id, and by the LAN host, which matches them by event GUID.
    return Json{{"guid", guid},
                {"title", title},
                {"football_event_id", kEventId},
                {"football_event_guid", "ev-1"},
                {"team_id", kTeam},
                {"images", Json::array({Json{{"guid", guid + "-img"}, {"file_name", "a.jpg"}}})}};
  }

  // GUIDs passed to delete_media_for_play, in call order. gtest creates a new fixture for each
  // test, so a test sees only its own calls.
  std::vector<std::string> deleted_media_;
};

// Round one has no cursor, so the request target is the bare list path. The stored plays must come
// back synced, with the event GUID filled in and their images marked synced.
TEST_F(PlaysApiTest, TwoRoundsFetchOnlyWhatChangedInBothForms) {
  for (AppMode mode : {AppMode::kCloud, AppMode::kLanClient}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Use(mode);
    ResetPlaysCursors();
    StoreEvent("ev-1", kEventId, true);
    const bool lan = mode == AppMode::kLanClient;
    const std::string base =
        lan ? "/lan/football_events/ev-1/plays" : "/api/v1/football_events/501/plays";
    remote().PutPlay(RemotePlay("p1", "one"));
    remote().PutPlay(RemotePlay("p2", "two"));
    remote().ClearRequests();
    ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
    EXPECT_EQ(base, remote().Requests().at(0).target);
    EXPECT_TRUE(Stored("p1").synced);
    EXPECT_EQ("ev-1", Stored("p2").football_event_guid);
    ASSERT_TRUE(Stored("p2").images.has_value());
    EXPECT_TRUE(Stored("p2").images->at(0).synced);

    // Round two: p1 changed; the inclusive cursor repeats p2, the latest.
    const Json p2 = *remote().Play("p2");
    remote().PutPlay(Json{{"guid", "p1"}, {"title", "one again"}});
    remote().ClearRequests();
    ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
    // The cloud cursor is updated_at cut to whole seconds plus "Z". The fake stamps records half a
    // second past the second, so the cut cursor falls just before p2 and p2 is fetched again. The
    // LAN cursor is the revision itself.
    const std::string cursor =
        lan ? "from_revision=" + std::to_string(p2["revision"].get<int64_t>())
            : "from_updated_at=" + p2["updated_at"].get<std::string>().substr(0, 19) + "Z";
    EXPECT_EQ(cursor, remote().Requests().at(0).query);
    EXPECT_EQ("one again", Stored("p1").title.value_or(""));

    // An empty answer leaves the cursor; a reset drops it.
    remote().Script(
        Answer{200, "", {}, lan ? R"({"football_plays":null})" : R"({"football_plays":[]})"});
    ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
    ResetPlaysCursors();
    remote().ClearRequests();
    // After ResetPlaysCursors, the request carries no query, so its target equals the bare path
    // again.
    ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
    EXPECT_EQ(base, remote().Requests().at(0).target);
  }
}

TEST_F(PlaysApiTest, LanCursorIsTheGreatestRevisionEvenZero) {
  Use(AppMode::kLanClient);
  StoreEvent("ev-1", 0, false);  // the LAN host needs no cloud id
  // A first round whose only revision is 0 must still store 0 as the cursor. The next request
  // therefore carries from_revision=0 instead of no cursor.
  lan_->Script(Answer{200, "", {}, R"({"football_plays":[{"guid":"z1","revision":0}]})"});
  ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
  lan_->ClearRequests();
  // The revisions arrive out of order and one is not a whole number. The cursor must be the
  // greatest, 12344.6, and the following request sends it as the integer 12345.
  lan_->Script(Answer{200, "", {}, R"({"football_plays":[{"guid":"z2","revision":12344.6},
                                      {"guid":"z3","revision":7}]})"});
  ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
  EXPECT_EQ("from_revision=0", lan_->Requests().at(0).query);
  lan_->ClearRequests();
  ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
  EXPECT_EQ("from_revision=12345", lan_->Requests().at(0).query);
}

TEST_F(PlaysApiTest, CloudNeedsTheEventsCloudId) {
  // An event stored without a cloud id (id 0) and an event that is not stored at all both fail
  // with kEventNotInCloudText, and no request reaches the cloud.
  StoreEvent("ev-local", 0, false);
  for (const char* guid : {"ev-local", "ev-unknown"}) {
    SCOPED_TRACE(guid);
    EXPECT_EQ(kEventNotInCloudText, Api().GetPlaysForEvent(guid).message());
  }
  EXPECT_TRUE(cloud->Requests().empty());
}

TEST_F(PlaysApiTest, MergeKeepsLocalOnlyMediaAndCopiesRenditions) {
  StoreEvent("ev-1", kEventId, true);
  // Stored: images A and B (A unsynced), a video only this machine has.
  models::Play local;
  local.guid = "pm";
  local.football_event_guid = "ev-1";
  local.team_id = kTeam;
  local.images = std::vector<models::Play_Image>{Img("img-A", "pm", "a.jpg", false),
                                                 Img("img-b", "pm", "b.jpg", true)};
  local.videos = std::vector<models::Play_Video>{Vid("vid-local", "pm")};
  ASSERT_TRUE(Plays().SavePlay(local).ok());

  // Fetched: B (other case: counts as another image) and C (no file name),
  // a video with renditions, one with an empty list, one without.
  Json remote_play{
      {"guid", "pm"},
      {"football_event_id", kEventId},
      {"team_id", kTeam},
      {"images", Json::array({Json{{"guid", "IMG-B"}, {"file_name", "B.jpg"}},
                              Json{{"guid", "img-C"},
                                   {"renditions",
                                    Json::array({Json{{"url", "http://cdn/w_1920/abc.jpg"}}})}}})},
      {"videos",
       Json::array({Json{{"guid", "v1"},
                         {"renditions", Json::array({Json{{"guid", "r1"}, {"bitrate", 800}}})},
                         {"renditions_attributes", Json::array({Json{{"guid", "old"}}})}},
                    Json{{"guid", "v2"},
                         {"renditions", Json::array()},
                         {"renditions_attributes", Json::array({Json{{"guid", "gone"}}})}},
                    Json{{"guid", "v3"},
                         {"renditions_attributes", Json::array({Json{{"guid", "kept"}}})}}})}};
  cloud->PutPlay(remote_play);
  ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());

  const models::Play got = Stored("pm");
  EXPECT_TRUE(got.synced);
  ASSERT_TRUE(got.images.has_value());
  std::map<std::string, models::Play_Image> images;
  for (const auto& i : *got.images) images[i.guid] = i;
  // Four images are expected. img-A exists only locally and stays as stored. img-b is kept. IMG-B
  // is a separate image because GUIDs are compared case-sensitively. img-C comes from the remote.
  ASSERT_EQ(4u, images.size());
  EXPECT_FALSE(images["img-A"].synced);  // local only: as stored
  EXPECT_EQ("a.jpg", images["img-A"].filename);
  EXPECT_TRUE(images["img-b"].synced);
  EXPECT_TRUE(images["IMG-B"].synced);
  EXPECT_EQ("abc.jpg", images["img-C"].filename);
  EXPECT_EQ("pm", images["img-C"].play_guid);

  ASSERT_TRUE(got.videos.has_value());
  std::map<std::string, models::Play_Video> videos;
  for (const auto& v : *got.videos) videos[v.guid] = v;
  // Four videos are expected: v1, v2, v3 and vid-local. v1's renditions replace "old" and take the
  // play GUID. v2's empty renditions list empties its renditions_attributes. v3 has no renditions
  // key, so "kept" survives. vid-local stays unsynced.
  ASSERT_EQ(4u, videos.size());
  ASSERT_EQ(1u, videos["v1"].renditions_attributes.size());
  EXPECT_EQ("r1", videos["v1"].renditions_attributes[0].guid);
  EXPECT_EQ("pm", videos["v1"].renditions_attributes[0].play_guid);
  EXPECT_TRUE(videos["v2"].renditions_attributes.empty());
  ASSERT_EQ(1u, videos["v3"].renditions_attributes.size());
  EXPECT_EQ("kept", videos["v3"].renditions_attributes[0].guid);
  EXPECT_FALSE(videos["vid-local"].synced);
}

TEST_F(PlaysApiTest, AStoreFailureMidFetchSkipsNothingForGood) {
  StoreEvent("ev-1", kEventId, true);
  // Round one stores all three plays with the title "v1" and sets the cursor that round two must
  // reuse.
  for (const char* g : {"p1", "p2", "p3"}) cloud->PutPlay(RemotePlay(g, "v1"));
  ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());

  for (const char* g : {"p1", "p2", "p3"}) cloud->PutPlay(Json{{"guid", g}, {"title", "v2"}});
  // The stored p2 cannot take its images any more.
  ASSERT_TRUE(::db::Upsert("plays", bsondoc::Document{{"guid", bsondoc::Value("p2")}},
                           bsondoc::Document{{"guid", bsondoc::Value("p2")},
                                             {"football_event_guid", bsondoc::Value("ev-1")},
                                             {"team_id", bsondoc::Value(kTeam)},
                                             {"images", bsondoc::Value("not a list")}})
                  .ok());
  cloud->ClearRequests();
  // The fetch fails on p2. p1, which the fake lists before p2, has already been saved as "v2". p3,
  // which comes after p2, is never reached and still holds "v1".
  EXPECT_FALSE(Api().GetPlaysForEvent("ev-1").ok());
  // Saved so the next round can show that the failed round did not move the cursor.
  const std::string query = cloud->Requests().at(0).query;
  EXPECT_EQ("v2", Stored("p1").title.value_or(""));
  EXPECT_EQ("v1", Stored("p3").title.value_or(""));

  // Removing the unsaveable document lets the next fetch succeed. Because it sends the same
  // cursor, all three plays are fetched again and end up with "v2" and synced.
  ASSERT_TRUE(::db::Delete("plays", bsondoc::Document{{"guid", bsondoc::Value("p2")}}).ok());
  cloud->ClearRequests();
  ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
  EXPECT_EQ(query, cloud->Requests().at(0).query);  // the cursor stayed
  for (const char* g : {"p1", "p2", "p3"}) {
    SCOPED_TRACE(g);
    EXPECT_EQ("v2", Stored(g).title.value_or(""));
    EXPECT_TRUE(Stored(g).synced);
  }
}

TEST_F(PlaysApiTest, DeletedPlaysLoseTheirMedia) {
  StoreEvent("ev-1", kEventId, true);
  Json gone = RemotePlay("pd", "gone");
  gone["deleted"] = true;
  cloud->PutPlay(gone);
  ASSERT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
  ASSERT_TRUE(Api().GetPlay("pd").ok());
  // Both the event fetch and the single-play fetch call the media deleter for a play the remote
  // marks deleted, giving two calls. The local record is kept and flagged as deleted.
  EXPECT_EQ((std::vector<std::string>{"pd", "pd"}), deleted_media_);
  EXPECT_TRUE(Stored("pd").deleted);
}

TEST_F(PlaysApiTest, APlayWhoseEventIsUnsyncedSendsTheEventFirst) {
  for (AppMode mode : {AppMode::kCloud, AppMode::kLanClient}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Use(mode);
    const bool lan = mode == AppMode::kLanClient;
    const std::string event_guid = lan ? "ev-lan" : "ev-cloud";
    // The event has no cloud id and is unsynced, so PostPlay must post the event before it can
    // post the play.
    StoreEvent(event_guid, 0, false);
    models::Play play;
    play.guid = "new-" + event_guid;
    play.football_event_guid = event_guid;
    play.team_id = kTeam;
    // The fixed creation time is in the past, so the milliseconds_ago that PostPlay computes from
    // it is positive.
    play.temp_created_at = models::Time::FromUnix(1504120931, 0);
    ASSERT_TRUE(Plays().SavePlay(play).ok());

    remote().ClearRequests();
    ASSERT_TRUE(Api().PostPlay(play).ok());
    const auto requests = remote().Requests();
    // Exactly two requests are expected: the event post, then the play post. The cloud takes plays
    // on the team route, and the LAN host takes them on the event's plays route.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(lan ? "/lan/teams/12/football_events" : "/api/v1/teams/12/football_events",
              requests[0].path);
    EXPECT_EQ(
        lan ? "/lan/football_events/" + event_guid + "/plays" : "/api/v1/teams/12/football_plays",
        requests[1].path);
    // The id the fake gave the event must be copied into the caller's play, which is passed by
    // reference, and into the posted play body.
    const int64_t event_id = remote().Event(event_guid)->value("id", int64_t{0});
    EXPECT_EQ(event_id, play.football_event_id);
    EXPECT_GT(play.milliseconds_ago, 0);  // prepared in place
    EXPECT_EQ(event_id, Json::parse(requests[1].body)["football_play"]["football_event_id"]);
    EXPECT_TRUE(Stored(play.guid).synced);
    EXPECT_NE(0, Stored(play.guid).id);

    // Once synced, nothing more is sent.
    remote().ClearRequests();
    ASSERT_TRUE(Api().PostPlay(play).ok());
    EXPECT_TRUE(remote().Requests().empty());
  }

  // An event that cannot be posted keeps the play back.
  Use(AppMode::kCloud);
  StoreEvent("ev-bad", 0, false);
  models::Play blocked;
  blocked.guid = "blocked";
  blocked.football_event_guid = "ev-bad";
  cloud->ClearRequests();
  // A 422 answer to the event post returns the body text as the error, and the play request is
  // never sent, so exactly one request is recorded.
  cloud->Script(Answer{422, "", {}, "refused"});
  EXPECT_EQ("refused", Api().PostPlay(blocked).message());
  EXPECT_EQ(1u, cloud->Requests().size());
}

TEST_F(PlaysApiTest, LanUpdatesTravelAsPutAndAreStored) {
  Use(AppMode::kLanClient);
  StoreEvent("ev-1", 0, true);
  lan_->PutPlay(RemotePlay("pl", "before"));
  ASSERT_TRUE(Api().GetPlay("pl").ok());

  models::PlayPatch patch;
  patch.guid = "pl";
  patch.football_event_guid = "ev-1";
  mapdecode::Value::Object params{{"title", "after"}, {"down_id", int64_t{3}}};
  lan_->ClearRequests();
  ASSERT_TRUE(Api().PatchPlay(patch, params).ok());
  // A LAN patch travels as a PUT to the play's GUID path and asks for the record back. The body
  // holds only the patched params, wrapped under football_play.
  const auto r = lan_->Requests().at(0);
  EXPECT_EQ("PUT", r.method);
  EXPECT_EQ("/lan/football_plays/pl", r.path);
  EXPECT_EQ("respond", r.Header("X-Request-Options"));
  EXPECT_EQ(R"({"football_play":{"down_id":3,"title":"after"}})", r.body);
  EXPECT_EQ("after", Stored("pl").title.value_or(""));
  EXPECT_EQ(3, Stored("pl").down_id.value_or(0));
  EXPECT_TRUE(Stored("pl").synced);

  // A whole-play PUT must update both the LAN host's copy and the local copy. The local play keeps
  // exactly one image, so merging the answer does not duplicate "pl-img".
  models::Play whole = Stored("pl");
  whole.title = "whole";
  ASSERT_TRUE(Api().PutPlay(whole).ok());
  EXPECT_EQ("PUT", lan_->Requests().back().method);
  EXPECT_EQ("whole", lan_->Play("pl")->value("title", ""));
  EXPECT_EQ("whole", Stored("pl").title.value_or(""));
  ASSERT_TRUE(Stored("pl").images.has_value());
  EXPECT_EQ(1u, Stored("pl").images->size());
}

TEST_F(PlaysApiTest, ImagesAndVideosGoToStoredPlaysOnly) {
  for (AppMode mode : {AppMode::kCloud, AppMode::kLanClient}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Use(mode);
    const bool lan = mode == AppMode::kLanClient;
    StoreEvent("ev-1", kEventId, true);
    remote().PutPlay(RemotePlay("pi", "with media"));
    ASSERT_TRUE(Api().GetPlay("pi").ok());
    // The play's cloud id, which the cloud image route uses in place of the GUID.
    const int64_t play_id = Stored("pi").id;

    // The file name is a local path. Only its last segment, "abc.jpg", is sent as file_name and
    // stored.
    models::Play_Image image = Img("img-new", "pi", "/media/team/play/1/abc.jpg");
    image.width = 640;
    image.height = 360;
    remote().ClearRequests();
    ASSERT_TRUE(Api().PostPlayImage(image).ok());
    const auto r = remote().Requests().at(0);
    EXPECT_EQ(lan ? "/lan/football_plays/pi/images"
                  : "/api/v1/football_plays/" + std::to_string(play_id) + "/images",
              r.path);
    EXPECT_EQ("abc.jpg", Json::parse(r.body)["image"]["file_name"]);
    models::Play_Image stored_image;
    const models::Play with_image = Stored("pi");
    for (const auto& i : *with_image.images) {
      if (i.guid == "img-new") stored_image = i;
    }
    EXPECT_EQ("abc.jpg", stored_image.filename);
    EXPECT_EQ(640, stored_image.width);
    EXPECT_TRUE(stored_image.synced);
    EXPECT_NE(0, stored_image.id);  // read from the mode's wrapper

    models::Play_Video video = Vid("vid-new", "pi");
    // The rendition has no play GUID here. After PostPlayVideo it must carry "pi".
    video.renditions_attributes.emplace_back();
    video.renditions_attributes[0].guid = "rend-1";
    ASSERT_TRUE(Api().PostPlayVideo(video).ok());
    bool found = false;
    const models::Play with_video = Stored("pi");
    for (const auto& v : *with_video.videos) {
      if (v.guid != "vid-new") continue;
      found = true;
      EXPECT_TRUE(v.synced);
      ASSERT_EQ(1u, v.renditions_attributes.size());
      EXPECT_EQ("pi", v.renditions_attributes[0].play_guid);
    }
    EXPECT_TRUE(found);
  }

  // Nothing is sent for a play that is not stored or, to the cloud
  // service, has no cloud id yet.
  Use(AppMode::kCloud);
  models::Play unposted;
  unposted.guid = "unposted";
  unposted.football_event_guid = "ev-1";
  // This play is stored but has no cloud id, so the cloud cannot take its media yet.
  ASSERT_TRUE(Plays().SavePlay(unposted).ok());
  cloud->ClearRequests();
  models::Play_Image orphan = Img("i", "nowhere");
  // The media's play_guid names no stored play, so both calls fail with record-not-found before
  // any request is made.
  EXPECT_TRUE(apperrors::IsRecordNotFound(Api().PostPlayImage(orphan)));
  EXPECT_TRUE(apperrors::IsRecordNotFound(Api().PostPlayVideo(Vid("v", "nowhere"))));
  models::Play_Image early = Img("i", "unposted");
  EXPECT_EQ(kPlayNotPostedText, Api().PostPlayImage(early).message());
  EXPECT_EQ(kPlayNotPostedText, Api().PostPlayVideo(Vid("v", "unposted")).message());
  EXPECT_TRUE(cloud->Requests().empty());
}

TEST_F(PlaysApiTest, OfflineAndNotConnectedSentences) {
  StoreEvent("ev-1", kEventId, true);
  models::Play play;
  play.guid = "px";
  play.football_event_guid = "ev-1";
  models::PlayPatch patch;
  patch.guid = "px";
  models::Play_Image image = Img("i", "px");
  const models::Play_Video video = Vid("v", "px");

  // While offline, reads succeed without any request. Each write fails with the not-connected text
  // for its kind of record, and the cloud records nothing.
  SetOnline(false);
  EXPECT_TRUE(Api().GetPlaysForEvent("ev-1").ok());
  EXPECT_TRUE(Api().GetPlay("px").ok());
  EXPECT_EQ(kNotConnectedPlayText, Api().PostPlay(play).message());
  EXPECT_EQ(kNotConnectedPlayText, Api().PutPlay(play).message());
  EXPECT_EQ(kNotConnectedPlayText, Api().PatchPlay(patch, {}).message());
  EXPECT_EQ(kNotConnectedImageText, Api().PostPlayImage(image).message());
  EXPECT_EQ(kNotConnectedVideoText, Api().PostPlayVideo(video).message());
  EXPECT_TRUE(cloud->Requests().empty());

  SetOnline(true);
  for (AppMode mode : {AppMode::kCloud, AppMode::kLanClient}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Use(mode);
    // A 500 or 403 answer to a play update reads as kNotOwnerPlayText. A 422 answer to a read
    // passes its body text through.
    remote().Script(Answer{500, "", {}, "down"});
    EXPECT_EQ(kNotOwnerPlayText, Api().PutPlay(play).message());
    remote().Script(Answer{403, "", {}, R"({"error":"Not yours"})"});
    EXPECT_EQ(kNotOwnerPlayText, Api().PatchPlay(patch, {{"title", "x"}}).message());
    remote().Script(Answer{422, "", {}, "no such play"});
    EXPECT_EQ("no such play", Api().GetPlay("px").message());
  }

  // A LAN host that stops answering mid-request.
  Use(AppMode::kLanClient);
  // Shortened timeouts make the unanswered requests fail quickly.
  ShortenLanTimeouts();
  Answer silent;
  silent.no_answer = true;
  lan_->Script(silent);
  // A write with no answer reads as kNotOwnerPlayText, while a read with no answer gets the
  // general connectivity text.
  EXPECT_EQ(kNotOwnerPlayText, Api().PatchPlay(patch, {{"title", "x"}}).message());
  lan_->Script(silent);
  EXPECT_EQ(::api::kConnectivityText, Api().GetPlay("px").message());
}

}  // namespace
}  // namespace repos::api::plays
