/*
 * Exercises EventsApi against the cloud and LAN host fakes, with a store from the test context and
 * a media callback that records each guid tagged by whether the event was already stored. Each
 * test starts with the process-wide cursor cleared, drives fetches and sends, and checks the
 * recorded requests and the stored rows.
 */
#include "repos/api/events/events_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apperrors/store_errors.h"
#include "repos/api/testing/remote_test.h"

namespace repos::api::events {
namespace {

using ::api::AppMode;
using ::api::testing::Answer;
using repos::api::testing::cloud;
using repos::api::testing::Json;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

class EventsApiTest : public repos::api::testing::RemoteRepoTest {
 protected:
  void SetUp() override {
    RemoteRepoTest::SetUp();
    // The cursor outlives each test, so without this reset a cursor left by an earlier test would
    // add a query to the first list fetch.
    ResetEventsCursor();
  }

  EventsApi Api() {
    return EventsApi(EventsApiDeps{
        .events_db = repos::db::EventsDb(Context()),
        .delete_media_for_event =
            [this](std::string_view guid) {
              // The event is stored before its media go.
              auto stored = repos::db::EventsDb(Context()).GetEvent(guid);
              // ':stored' means the save came first; ':absent' means the media went before the
              // event was stored.
              media_deleted_.push_back(std::string(guid) +
                                       (stored.ok() && stored->synced ? ":stored" : ":absent"));
              return apperrors::Status::Ok();
            },
    });
  }

  models::FootballEvent Stored(const std::string& guid) {
    auto e = repos::db::EventsDb(Context()).GetEvent(guid);
    EXPECT_TRUE(e.ok());
    // A missing event yields a default one, so the test can go on after the failed expectation.
    return e.ok() ? *e : models::FootballEvent{};
  }

  static Json RemoteEvent(const std::string& guid, const std::string& name) {
    // kTeam is the team that the paths below show as 12.
    return Json{{"guid", guid}, {"name", name}, {"team_id", kTeam}, {"event_type_id", 1}};
  }

  std::vector<std::string> media_deleted_;
};

TEST_F(EventsApiTest, CloudListIsFetchedWholeThenOnlyWhatChanged) {
  cloud->PutEvent(RemoteEvent("ev-a", "Game A"));  // updated 10:00:01.5Z
  cloud->PutEvent(RemoteEvent("ev-b", "Game B"));  // updated 10:00:02.5Z
  // With no cursor yet, the first list is asked for whole.
  ASSERT_TRUE(Api().GetEvents().ok());
  ASSERT_EQ(1u, cloud->Requests().size());
  EXPECT_EQ("/api/v1/teams/12/football_events", cloud->Requests()[0].target);
  EXPECT_TRUE(Stored("ev-a").synced);
  EXPECT_EQ("Game B", Stored("ev-b").name);

  // Round two: only what changed since the latest update, bar the latest
  // itself, which the inclusive whole-second cursor repeats.
  cloud->PutEvent(Json{{"guid", "ev-a"}, {"name", "Game A renamed"}});  // 10:00:03.5Z
  cloud->ClearRequests();
  ASSERT_TRUE(Api().GetEvents().ok());
  ASSERT_EQ(1u, cloud->Requests().size());
  // Round one's latest was ev-b at 10:00:02.5Z, sent with the fraction dropped.
  EXPECT_EQ("/api/v1/teams/12/football_events?from_updated_at=2017-08-30T10:00:02Z",
            cloud->Requests()[0].target);
  EXPECT_EQ("Game A renamed", Stored("ev-a").name);

  cloud->ClearRequests();
  ASSERT_TRUE(Api().GetEvents().ok());
  // Round two's latest, ev-a at 10:00:03.5Z, moved the cursor to 10:00:03Z.
  EXPECT_EQ("/api/v1/teams/12/football_events?from_updated_at=2017-08-30T10:00:03Z",
            cloud->Requests().at(0).target);

  ResetEventsCursor();
  cloud->ClearRequests();
  ASSERT_TRUE(Api().GetEvents().ok());
  // After the reset the list is fetched whole again.
  EXPECT_EQ("/api/v1/teams/12/football_events", cloud->Requests().at(0).target);
}

TEST_F(EventsApiTest, CursorMovesOnlyForCloudListsThatStartWithRevisionZero) {
  ASSERT_TRUE(Api().GetEvents().ok());  // empty: cursor stays absent
  struct Case {
    const char* name;
    const char* answer;
    const char* next_query;
  };
  // Case one takes e2 because 12:00:09.9+02:00 is 10:00:09.9Z, after e1; case three is skipped
  // since its first revision is 7, though e4 is still stored.
  const Case cases[] = {
      {"revision 0 first sets it from all listed events",
       R"({"football_events":[{"guid":"e1","revision":0,"updated_at":"2017-08-30T10:00:05Z"},
           {"guid":"e2","revision":3,"updated_at":"2017-08-30T12:00:09.9+02:00"}]})",
       "from_updated_at=2017-08-30T12:00:09%2B02:00"},
      {"an empty list leaves it", R"({"football_events":[]})",
       "from_updated_at=2017-08-30T12:00:09%2B02:00"},
      {"revision 7 first leaves it",
       R"({"football_events":[{"guid":"e3","revision":7,"updated_at":"2019-01-01T00:00:00Z"},
           {"guid":"e4","revision":0,"updated_at":"2019-01-01T00:00:00Z"}]})",
       "from_updated_at=2017-08-30T12:00:09%2B02:00"},
      {"an earlier list moves it back",
       R"({"football_events":[{"guid":"e5","revision":0,"updated_at":"2016-01-01T00:00:00.7Z"}]})",
       "from_updated_at=2016-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->Script(Answer{200, "", {}, c.answer});
    ASSERT_TRUE(Api().GetEvents().ok());
    cloud->ClearRequests();
    cloud->Script(Answer{200, "", {}, R"({"football_events":[]})"});
    ASSERT_TRUE(Api().GetEvents().ok());
    // Each case's answer sets the cursor, then an empty list shows the query that cursor gives
    // without moving it.
    EXPECT_EQ(c.next_query, cloud->Requests().at(0).query);
  }
  EXPECT_TRUE(Stored("e4").synced);
}

TEST_F(EventsApiTest, DeletedEventsAreStoredThenTheirMediaGo) {
  Json gone = RemoteEvent("ev-gone", "Old");
  gone["deleted"] = true;
  cloud->PutEvent(gone);
  ASSERT_TRUE(Api().GetEvents().ok());
  // From the list, media deletion sees the event already stored and synced.
  EXPECT_EQ(std::vector<std::string>{"ev-gone:stored"}, media_deleted_);
  EXPECT_TRUE(Stored("ev-gone").deleted);

  // One event: the media go first, then it is stored.
  media_deleted_.clear();
  cloud->PutEvent(RemoteEvent("ev-one", "One"));
  cloud->PutEvent(Json{{"guid", "ev-one"}, {"deleted", true}});
  ASSERT_TRUE(Api().GetEvent("ev-one").ok());
  // ev-one had never been fetched before, so the callback found it absent.
  EXPECT_EQ(std::vector<std::string>{"ev-one:absent"}, media_deleted_);
  EXPECT_TRUE(Stored("ev-one").synced);
}

TEST_F(EventsApiTest, LanHostFormsNeverCarryACursorAndPatchTravelsAsPut) {
  Use(AppMode::kLanClient);
  lan_->PutEvent(RemoteEvent("ev-lan", "Host game"));
  // Two rounds show that a LAN list never gains a query, even after a successful one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    lan_->ClearRequests();
    ASSERT_TRUE(Api().GetEvents().ok());
    ASSERT_EQ(1u, lan_->Requests().size());
    EXPECT_EQ("/lan/teams/12/football_events", lan_->Requests()[0].target);
    // The team id also travels as a TeamId header.
    EXPECT_EQ("12", lan_->Requests()[0].Header("TeamId"));
  }
  EXPECT_TRUE(Stored("ev-lan").synced);

  // A new event goes to the team's list and the answer is stored.
  models::FootballEvent fresh;
  fresh.guid = "ev-new";
  fresh.name = "New";
  fresh.team_id = kTeam;
  lan_->ClearRequests();
  ASSERT_TRUE(Api().PostEvent(fresh).ok());
  EXPECT_EQ("POST", lan_->Requests().at(0).method);
  EXPECT_EQ("/lan/teams/12/football_events", lan_->Requests()[0].path);
  EXPECT_TRUE(Stored("ev-new").synced);
  EXPECT_TRUE(Stored("ev-new").headless);  // as the host answered it

  models::FootballEventPatch patch;
  patch.guid = "ev-new";
  patch.name = "Renamed";
  lan_->ClearRequests();
  ASSERT_TRUE(Api().PatchEvent(patch).ok());
  const auto r = lan_->Requests().at(0);
  // The patch reaches the LAN host as PUT on the per-guid route, carrying the 'respond' request
  // option.
  EXPECT_EQ("PUT", r.method);
  EXPECT_EQ("/lan/football_events/ev-new", r.path);
  EXPECT_EQ("respond", r.Header("X-Request-Options"));
  EXPECT_EQ("Renamed", Stored("ev-new").name);
  EXPECT_TRUE(Stored("ev-new").synced);

  models::FootballEvent whole = Stored("ev-new");
  whole.name = "Whole";
  ASSERT_TRUE(Api().PutEvent(whole).ok());
  // Both the host's copy and the local row carry the new name.
  EXPECT_EQ("Whole", lan_->Event("ev-new")->value("name", ""));
  EXPECT_EQ("Whole", Stored("ev-new").name);
}

TEST_F(EventsApiTest, OfflineFetchesDoNothingAndSendsFail) {
  // Offline, both fetches succeed without a request, and all four sends fail with the
  // not-connected text.
  SetOnline(false);
  EXPECT_TRUE(Api().GetEvents().ok());
  EXPECT_TRUE(Api().GetEvent("ev").ok());
  models::FootballEvent event;
  event.guid = "ev";
  models::FootballEventPatch patch;
  patch.guid = "ev";
  models::Play play;
  play.football_event_guid = "ev";
  // PostEventForPlay reports offline before looking up its event, so the unstored 'ev' still gets
  // that text.
  const apperrors::Status sends[] = {Api().PostEvent(event), Api().PutEvent(event),
                                     Api().PatchEvent(patch), Api().PostEventForPlay(play)};
  for (const auto& s : sends) EXPECT_EQ(kNotConnectedEventText, s.message());
  EXPECT_TRUE(cloud->Requests().empty());
}

TEST_F(EventsApiTest, FailedRequestsGiveTheirSentences) {
  for (AppMode mode : {AppMode::kCloud, AppMode::kLanClient}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Use(mode);
    models::FootballEvent event;
    event.guid = "ev-x";
    models::FootballEventPatch patch;
    patch.guid = "ev-x";
    remote().Script(Answer{500, "", {}, "boom"});
    // A 500 on PUT and a 409 on PATCH both give the not-owner text, in both modes.
    EXPECT_EQ(kNotOwnerEventText, Api().PutEvent(event).message());
    remote().Script(Answer{409, "", {}, R"({"error":"Event is locked"})"});
    EXPECT_EQ(kNotOwnerEventText, Api().PatchEvent(patch).message());
    // GET and POST failures keep the remote party's reduced text.
    remote().Script(Answer{422, "", {}, R"({"error":"Name is taken"})"});
    const apperrors::Status posted = Api().PostEvent(event);
    EXPECT_FALSE(posted.ok());
    // The result is compared with ParseApiError on the same body, so the test follows whatever
    // reduction it makes.
    EXPECT_EQ(::api::ParseApiError(std::string_view(R"({"error":"Name is taken"})")).message(),
              posted.message());
    EXPECT_FALSE(Api().GetEvent("not-there").ok());  // the fake answers 404
  }
  // Looking up ev-x gives an empty guid: no failed send stored it.
  EXPECT_TRUE(repos::db::EventsDb(Context()).GetEvent("ev-x")->guid.empty());

  // A LAN host that stops answering mid-request.
  Use(AppMode::kLanClient);
  // Shorter LAN timeouts let the unanswered request fail quickly.
  ShortenLanTimeouts();
  Answer silent;
  silent.no_answer = true;
  lan_->Script(silent);
  models::FootballEventPatch patch;
  patch.guid = "ev-x";
  // A host that never answers is also reported with the not-owner text.
  EXPECT_EQ(kNotOwnerEventText, Api().PatchEvent(patch).message());
}

TEST_F(EventsApiTest, SyncedOrUnstoredEventsAreNotSent) {
  models::FootballEvent synced;
  synced.guid = "ev-synced";
  synced.synced = true;
  synced.team_id = kTeam;
  // A synced event is not posted and gives Ok.
  EXPECT_TRUE(Api().PostEvent(synced).ok());
  ASSERT_TRUE(repos::db::EventsDb(Context()).SaveEvent(synced).ok());

  models::Play play;
  play.guid = "pl-1";
  play.football_event_guid = "ev-synced";
  // Its stored copy is synced, so the play's event is not posted.
  EXPECT_TRUE(Api().PostEventForPlay(play).ok());

  play.football_event_guid = "ev-unknown";
  // An unknown event fails in the store lookup before any request.
  EXPECT_TRUE(apperrors::IsRecordNotFound(Api().PostEventForPlay(play)));
  // None of the three calls above reached the cloud.
  EXPECT_TRUE(cloud->Requests().empty());

  // An unsynced stored event is sent and stored with its cloud id.
  models::FootballEvent local;
  local.guid = "ev-local";
  local.name = "Local";
  local.team_id = kTeam;
  ASSERT_TRUE(repos::db::EventsDb(Context()).SaveEvent(local).ok());
  play.football_event_guid = "ev-local";
  ASSERT_TRUE(Api().PostEventForPlay(play).ok());
  ASSERT_EQ(1u, cloud->Requests().size());
  EXPECT_EQ("/api/v1/teams/12/football_events", cloud->Requests()[0].path);
  // A nonzero id shows that the answered event, not the sent one, was stored.
  EXPECT_NE(0, Stored("ev-local").id);
  EXPECT_TRUE(Stored("ev-local").synced);
}

}  // namespace
}  // namespace repos::api::events
