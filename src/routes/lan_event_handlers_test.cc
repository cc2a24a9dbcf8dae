// The LAN event and play routes over real HTTPS against the whole LAN
// router of a host signed in as team 12, with the real database, mode and
// profile: their answers, the TeamId check on every guarded LAN route, and
// the scoping of every read and write to the authenticated team.
#include "routes/lan_event_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/db.h"
#include "models/events.h"
#include "models/plays.h"
#include "models/time.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "routes/answers.h"
#include "routes/event_handlers.h"
#include "routes/play_handlers.h"
#include "routes/testing/lan_host_fixture.h"

namespace routes {
namespace {

using nlohmann::json;
using testing::LanAnswer;

// A second team, beside the fixture's kTeam (12), whose records share this host's database.
constexpr int64_t kOtherTeam = 13;
// Plain-text answers end in a line feed, so expected bodies add one.
const std::string kUnauthorized = std::string(kDefaultUnauthorizedText) + "\n";
// The body that the event routes answer for an event that is not stored or belongs to another
// team.
const std::string kRecordNotFound = "The record you were searching for was not found.\n";

class LanEventRoutesTest : public testing::LanHostTest {
 protected:
  // An event stored as a LAN client's would be, hosted here.
  void StoreEvent(const std::string& guid, int64_t team_id, bool synced = false) {
    models::FootballEvent e;
    e.guid = guid;
    e.name = "Stored " + guid;
    e.team_id = team_id;
    e.event_type_id = 1;
    e.date = models::Time::FromUnix(1700000000, 0);
    e.synced = synced;
    // An ASSERT inside a void helper returns only from the helper; the calling test goes on after
    // recording the failure.
    ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(e).ok()) << guid;
    // Hosting is what puts a stored event in the LAN index; without it, "ev-13" would be missing
    // from the list for a reason other than its team.
    ASSERT_TRUE(repos::db::DefaultEventsDb().HostEvent(guid, true).ok()) << guid;
  }
  // Stored straight through the repository, with no route and no team check, so another team's
  // play or a deleted one can be set up.
  void StorePlay(const std::string& guid, const std::string& event_guid, int64_t team_id,
                 bool synced = false, bool deleted = false) {
    models::Play p;
    p.guid = guid;
    p.football_event_guid = event_guid;
    p.team_id = team_id;
    p.play_number = 1;
    p.title = "Stored " + guid;
    p.synced = synced;
    p.deleted = deleted;
    ASSERT_TRUE(repos::db::DefaultPlaysDb().SavePlay(p).ok()) << guid;
  }
  // On a failed read this records a failure and returns an empty event, so callers can compare
  // fields without checking a status.
  static models::FootballEvent Event(const std::string& guid) {
    auto e = repos::db::DefaultEventsDb().GetEvent(guid);
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : models::FootballEvent{};
  }
  static models::Play Play(const std::string& guid) {
    auto p = repos::db::DefaultPlaysDb().GetPlay(guid);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : models::Play{};
  }
  // The one key's value of a JSON line answer; fails the test unless the
  // body is that object and a line feed.
  static json Wrapped(const LanAnswer& answer, const std::string& key) {
    EXPECT_FALSE(answer.body.empty());
    if (answer.body.empty()) return nullptr;
    EXPECT_EQ('\n', answer.body.back()) << answer.body;
    // With exceptions off, a body that is not JSON gives a discarded value that is not an object,
    // so the expectation below fails instead of the test aborting.
    json parsed = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.size() == 1 && parsed.contains(key)) << answer.body;
    // Returns null when the body is not an object, so a failed answer makes the caller's field
    // checks fail instead of crashing.
    return parsed.is_object() ? parsed[key] : json();
  }
  // Returns -1 on a failed count, so an expected 0 still fails visibly.
  static int64_t Count(const char* collection) {
    auto n = db::Count(collection, bsondoc::Document{});
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }

  // team_id 99 is neither team, so tests can show that the path's team, not the body's, is stored.
  static constexpr char kEventBody[] =
      R"({"football_event":{"name":"Home game","guid":"ev-1","team_id":99,"event_type_id":1,)"
      R"("date":"2024-09-06T19:00:00Z"}})";
  // An upload form (sent without its multipart type, which a refusal never
  // reads).
  static constexpr char kUploadBody[] =
      "--b\r\nContent-Disposition: form-data; name=\"camera_id\"\r\n\r\n3\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\n"
      "x\r\n--b--\r\n";
};

// Every guarded route is sent a body it would otherwise act on, under each refused TeamId form,
// and then in two non-host modes. Each must give 401 with the default text and write nothing.
TEST_F(LanEventRoutesTest, EveryGuardedRouteRefusesAnotherTeamAndOtherModes) {
  // Every guarded route of the LAN router but the heartbeat's (tested with
  // its own module), each with a body it would otherwise act on.
  const struct {
    const char* method;
    const char* path;
    std::string body;
  } kRoutes[] = {
      {"GET", "/lan/teams/12/football_events", ""},
      {"POST", "/lan/teams/12/football_events", kEventBody},
      {"GET", "/lan/football_events/ev-1", ""},
      {"PUT", "/lan/football_events/ev-1", R"({"football_event":{"name":"x"}})"},
      {"PATCH", "/lan/football_events/ev-1", R"({"football_event":{"name":"x"}})"},
      {"GET", "/lan/football_events/ev-1/plays/latest", ""},
      {"GET", "/lan/football_events/ev-1/plays", ""},
      {"POST", "/lan/football_events/ev-1/plays", R"({"football_play":{"guid":"pl-1"}})"},
      {"GET", "/lan/football_plays/pl-1", ""},
      {"PUT", "/lan/football_plays/pl-1", R"({"football_play":{"title":"x"}})"},
      {"PATCH", "/lan/football_plays/pl-1", R"({"football_play":{"title":"x"}})"},
      {"GET", "/lan/football_plays/pl-1/source_images", ""},
      {"GET", "/lan/football_plays/pl-1/source_images/im-1", ""},
      {"GET", "/lan/football_plays/pl-1/source_videos", ""},
      {"GET", "/lan/football_plays/pl-1/source_videos/vr-1", ""},
      {"POST", "/lan/football_plays/pl-1/images",
       R"({"image":{"guid":"im-1","camera_id":3,"file_name":"im-1.jpg"}})"},
      {"POST", "/lan/football_plays/pl-1/videos",
       R"({"football_play_video":{"guid":"v-1","camera_id":3,)"
       R"("renditions_attributes":[{"guid":"vr-1","file_path":"/a/vr-1.mp4"}]}})"},
      {"POST", "/lan/football_plays/pl-1/source_images", kUploadBody},
      {"POST", "/lan/football_plays/pl-1/source_videos", kUploadBody},
      {"POST", "/lan/preview", kUploadBody},
      {"GET", "/lan/preview/3/ev-1", ""},
      {"GET", "/lan/log", ""},
  };
  const std::vector<std::vector<std::string>> kRefused = {
      {}, {"TeamId: 13"}, {"TeamId: -12"}, {"TeamId: 12x"}, {"TeamId: 0x0c"}};
  for (const auto& route : kRoutes) {
    for (const auto& headers : kRefused) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " " +
                   (headers.empty() ? "(no TeamId)" : headers[0]));
      LanAnswer answer = Call(route.method, route.path, route.body, headers);
      EXPECT_EQ(401, answer.status);
      EXPECT_EQ(kUnauthorized, answer.body);
      // No refused request starts a file download.
      EXPECT_EQ("", answer.Header("content-disposition"));
    }
  }
  // The signed-in team's id, but this machine is no host (any more).
  for (const char* mode :
       {R"({"modes":{"selected":"cloud"}})",
        R"({"modes":{"selected":"lanclient"},"serverIp":"10.0.0.9","serverPort":"1306"})"}) {
    // SelectMode changes the host's mode; TeamId 12 is still the signed-in team, yet every route
    // must now refuse.
    SelectMode(mode);
    for (const auto& route : kRoutes) {
      SCOPED_TRACE(std::string(mode) + " " + route.method + " " + route.path);
      LanAnswer answer = Call(route.method, route.path, route.body);
      EXPECT_EQ(401, answer.status);
      EXPECT_EQ(kUnauthorized, answer.body);
    }
  }
  // Both collections are still empty after every refused call, including the POSTs.
  EXPECT_EQ(0, Count("football_events")) << "refused requests write nothing";
  EXPECT_EQ(0, Count("plays"));
}

TEST_F(LanEventRoutesTest, EventsAreCreatedListedAndReadForTheAuthenticatedTeamOnly) {
  // An empty index is null rather than [], and it carries no x-total-count header.
  LanAnswer none = Call("GET", "/lan/teams/12/football_events");
  EXPECT_EQ(200, none.status);
  EXPECT_EQ("{\"football_events\":null}\n", none.body);
  EXPECT_EQ("", none.Header("x-total-count"));

  LanAnswer created = Call("POST", "/lan/teams/12/football_events", kEventBody);
  ASSERT_EQ(201, created.status) << created.body;
  json event = Wrapped(created, "football_event");
  EXPECT_EQ("ev-1", event["guid"]);
  EXPECT_EQ("Home game", event["name"]);
  EXPECT_EQ(12, event["team_id"]) << "the path's team, not the body's 99";
  EXPECT_EQ(true, event["hosted"]);
  EXPECT_EQ(true, event["headless"]);
  EXPECT_EQ(12, Event("ev-1").team_id);
  EXPECT_TRUE(Event("ev-1").hosted);

  // Another signed-in team's event on the same host.
  StoreEvent("ev-13", kOtherTeam);

  LanAnswer listed = Call("GET", "/lan/teams/12/football_events");
  EXPECT_EQ(200, listed.status);
  json list = Wrapped(listed, "football_events");
  ASSERT_TRUE(list.is_array());
  // Only the authenticated team's hosted event is listed; ev-13 is hosted on the same host but
  // belongs to team 13.
  ASSERT_EQ(1u, list.size()) << listed.body;
  EXPECT_EQ("ev-1", list[0]["guid"]);

  LanAnswer shown = Call("GET", "/lan/football_events/ev-1");
  EXPECT_EQ(200, shown.status);
  EXPECT_EQ("Home game", Wrapped(shown, "football_event")["name"]);

  const struct {
    const char* method;
    const char* path;
    std::string body;
    long want_status;
    std::string want_body;
  } kRefusals[] = {
      {"GET", "/lan/teams/abc/football_events", "", 400,
       "strconv.Atoi: parsing \"abc\": invalid syntax\n"},
      {"GET", "/lan/teams/13/football_events", "", 401, kUnauthorized},
      {"POST", "/lan/teams/13/football_events", kEventBody, 422,
       "A valid team must be provided.\n"},
      {"POST", "/lan/teams/12/football_events",
       R"({"football_event":{"name":"x","guid":"ev-13","event_type_id":1,)"
       R"("date":"2024-09-06T19:00:00Z"}})",
       422, "An event with the guid ev-13 has already been taken\n"},
      {"POST", "/lan/teams/12/football_events", "not json", 500,
       std::string(kInternalErrorText) + "\n"},
      {"POST", "/lan/teams/12/football_events", "", 500, std::string(kInternalErrorText) + "\n"},
      {"POST", "/lan/teams/x/football_events", kEventBody, 500,
       std::string(kInternalErrorText) + "\n"},
      {"POST", "/lan/teams/12/football_events", "{}", 422, "An event guid must be provided.\n"},
      {"GET", "/lan/football_events/ev-13", "", 404, kRecordNotFound},
      {"GET", "/lan/football_events/nowhere", "", 404, kRecordNotFound},
      // Not the LAN router's: no HEAD route, no route with a "/" added.
      {"HEAD", "/lan/football_plays/pl-1", "", 404, ""},
      {"GET", "/lan/teams/12/football_events/", "", 404, "404 page not found\n"},
      {"DELETE", "/lan/football_events/ev-1", "", 404, "404 page not found\n"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    LanAnswer answer = Call(c.method, c.path, c.body);
    EXPECT_EQ(c.want_status, answer.status);
    // HEAD answers carry no body, so only their status is compared.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(c.want_body, answer.body);
    }
  }
  EXPECT_EQ(kOtherTeam, Event("ev-13").team_id) << "another team's event is never replaced";
  EXPECT_EQ("Stored ev-13", Event("ev-13").name);
}

TEST_F(LanEventRoutesTest, EventPatchesChangeOnlyTheTeamsUnsyncedEvents) {
  ASSERT_EQ(201, Call("POST", "/lan/teams/12/football_events", kEventBody).status);
  StoreEvent("ev-synced", kTeam, /*synced=*/true);
  StoreEvent("ev-13", kOtherTeam);

  // A rename that also tries to move the event and drop its flags.
  LanAnswer patched =
      Call("PATCH", "/lan/football_events/ev-1",
           R"({"football_event":{"guid":"ev-13","name":"Renamed","team_id":13,"hosted":false}})");
  // Without "respond", the patch answers 204 with an empty body. The stored event keeps its team
  // and hosted flag, and ev-13 is untouched although the body named it.
  EXPECT_EQ(204, patched.status);
  EXPECT_EQ("", patched.body);
  EXPECT_EQ("Renamed", Event("ev-1").name);
  EXPECT_EQ(kTeam, Event("ev-1").team_id);
  EXPECT_TRUE(Event("ev-1").hosted);
  EXPECT_EQ("Stored ev-13", Event("ev-13").name) << "the body's guid names no other event";

  // Team() gives the TeamId header; "respond" as the second ";" item is enough to ask for the
  // record.
  std::vector<std::string> respond = Team();
  respond.push_back("X-Request-Options: x;respond");
  LanAnswer answered =
      Call("PUT", "/lan/football_events/ev-1", R"({"football_event":{"name":"Again"}})", respond);
  EXPECT_EQ(200, answered.status);
  json event = Wrapped(answered, "football_event");
  EXPECT_EQ("Again", event["name"]);
  EXPECT_EQ("ev-1", event["guid"]);

  // Every event patch refusal is 422, including events that are not stored or belong to another
  // team, which the show route answers with 404.
  const struct {
    const char* method;
    const char* path;
    const char* body;
    std::string want_body;
  } kRefused[] = {
      {"PATCH", "/lan/football_events/ev-1", "{}", std::string(kMissingFootballEventText) + "\n"},
      {"PUT", "/lan/football_events/ev-1", R"({"football_event":null})",
       std::string(kMissingFootballEventText) + "\n"},
      {"PATCH", "/lan/football_events/ev-synced", R"({"football_event":{"name":"x"}})",
       "The event could not be updated because the Host is not the owner.\n"},
      {"PATCH", "/lan/football_events/ev-13", R"({"football_event":{"name":"x"}})",
       kRecordNotFound},
      {"PUT", "/lan/football_events/nowhere", R"({"football_event":{"name":"x"}})",
       kRecordNotFound},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    LanAnswer answer = Call(c.method, c.path, c.body);
    EXPECT_EQ(422, answer.status);
    EXPECT_EQ(c.want_body, answer.body);
  }
  LanAnswer garbled = Call("PATCH", "/lan/football_events/ev-1", "{\"football_event\":");
  EXPECT_EQ(422, garbled.status);
  // A single line feed shows that a body the decoder cannot read is answered once, not by two
  // helpers in turn.
  EXPECT_EQ(1, std::count(garbled.body.begin(), garbled.body.end(), '\n')) << "answered once";
  EXPECT_EQ("Stored ev-synced", Event("ev-synced").name);
  EXPECT_EQ("Stored ev-13", Event("ev-13").name);
  EXPECT_EQ("Again", Event("ev-1").name);
}

TEST_F(LanEventRoutesTest, PlaysAreCreatedUnderThePathsEventAndReadForTheTeamOnly) {
  ASSERT_EQ(201, Call("POST", "/lan/teams/12/football_events", kEventBody).status);
  LanAnswer none = Call("GET", "/lan/football_events/ev-1/plays");
  EXPECT_EQ(200, none.status);
  EXPECT_EQ("{\"football_plays\":null}\n", none.body);

  // The body names event "ev-other" and its own creation time; the path's event replaces the
  // first, and the client's time is kept.
  LanAnswer created =
      Call("POST", "/lan/football_events/ev-1/plays",
           R"({"football_play":{"guid":"pl-1","football_event_guid":"ev-other","play_number":3,)"
           R"("title":"Sweep","down_id":2,"client_created_at":"2024-09-06T19:05:00Z"}})");
  ASSERT_EQ(201, created.status) << created.body;
  json play = Wrapped(created, "football_play");
  EXPECT_EQ("pl-1", play["guid"]);
  EXPECT_EQ("ev-1", play["football_event_guid"]) << "the path's event, not the body's";
  EXPECT_EQ(12, play["team_id"]);
  EXPECT_EQ("Sweep", play["title"]);
  EXPECT_EQ(2, play["down_id"]);
  EXPECT_EQ("2024-09-06T19:05:00Z", play["client_created_at"]) << "the client's own time";
  EXPECT_EQ(false, play["synced"]);
  // pl-2 has play number 4, above pl-1's 3, so it is the latest below.
  ASSERT_EQ(201, Call("POST", "/lan/football_events/ev-1/plays",
                      R"({"football_play":{"guid":"pl-2","play_number":4}})")
                     .status);

  LanAnswer listed = Call("GET", "/lan/football_events/ev-1/plays");
  EXPECT_EQ(200, listed.status);
  json list = Wrapped(listed, "football_plays");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(2u, list.size());
  // Plays are listed with pl-1 first.
  EXPECT_EQ("pl-1", list[0]["guid"]);
  EXPECT_EQ("", listed.Header("x-total-count"));

  LanAnswer latest = Call("GET", "/lan/football_events/ev-1/plays/latest");
  EXPECT_EQ(200, latest.status);
  EXPECT_EQ("pl-2", Wrapped(latest, "football_play")["guid"]) << "the highest play number";

  LanAnswer shown = Call("GET", "/lan/football_plays/pl-1");
  EXPECT_EQ(200, shown.status);
  EXPECT_EQ("Sweep", Wrapped(shown, "football_play")["title"]);

  // Another team's event and plays on the same host, and an event whose
  // only play is deleted.
  StoreEvent("ev-13", kOtherTeam);
  StorePlay("pl-13", "ev-13", kOtherTeam);
  StoreEvent("ev-gone", kTeam);
  StorePlay("pl-gone", "ev-gone", kTeam, /*synced=*/false, /*deleted=*/true);

  const std::string kPlayNotFound = std::string(kRequestedPlayNotFoundText) + "\n";
  const struct {
    const char* method;
    const char* path;
    const char* body;
    long want_status;
    std::string want_body;
  } kCases[] = {
      {"GET", "/lan/football_events/ev-13/plays", "", 200, "{\"football_plays\":null}\n"},
      {"GET", "/lan/football_events/ev-13/plays/latest", "", 404, kPlayNotFound},
      {"GET", "/lan/football_events/ev-gone/plays/latest", "", 404, kPlayNotFound},
      {"GET", "/lan/football_plays/pl-13", "", 404, kPlayNotFound},
      {"GET", "/lan/football_plays/nowhere", "", 404, kPlayNotFound},
      {"POST", "/lan/football_events/ev-1/plays", R"({"football_play":{"guid":"pl-1"}})", 422,
       "A play with the guid pl-1 has already been taken\n"},
      {"POST", "/lan/football_events/ev-1/plays", R"({"football_play":null})", 422,
       std::string(kNoPlayObjectText) + "\n"},
      {"POST", "/lan/football_events/ev-1/plays", R"({"play":{}})", 422,
       std::string(kNoPlayObjectText) + "\n"},
      {"POST", "/lan/football_events/ev-13/plays", R"({"football_play":{"guid":"pl-x"}})", 422,
       "A play must have a valid football event guid.\n"},
      {"POST", "/lan/football_events/ev-1/plays", R"({"football_play":{"guid":""}})", 422,
       "A play guid must be provided.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    LanAnswer answer = Call(c.method, c.path, c.body);
    EXPECT_EQ(c.want_status, answer.status);
    EXPECT_EQ(c.want_body, answer.body);
  }
  LanAnswer garbled = Call("POST", "/lan/football_events/ev-1/plays", "{\"football_play\":{");
  EXPECT_EQ(422, garbled.status);
  // Reading a play that is not stored succeeds with an empty GUID, which is what shows pl-x was
  // refused.
  EXPECT_EQ("", Play("pl-x").guid) << "refused plays are not stored";
  EXPECT_EQ("ev-1", Play("pl-1").football_event_guid);
}

TEST_F(LanEventRoutesTest, PlayPatchesChangeOnlyThePathsUnsyncedPlayOfTheTeam) {
  ASSERT_EQ(201, Call("POST", "/lan/teams/12/football_events", kEventBody).status);
  for (const char* guid : {"pl-1", "pl-2"}) {
    ASSERT_EQ(201, Call("POST", "/lan/football_events/ev-1/plays",
                        std::string(R"({"football_play":{"guid":")") + guid +
                            R"(","title":"Before","client_created_at":"2024-09-06T19:05:00Z"}})")
                       .status);
  }
  StorePlay("pl-synced", "ev-1", kTeam, /*synced=*/true);
  StoreEvent("ev-13", kOtherTeam);
  StorePlay("pl-13", "ev-13", kOtherTeam);

  // The change names another play's GUID and tries to set the flags that
  // belong to the host.
  LanAnswer patched =
      Call("PATCH", "/lan/football_plays/pl-1",
           R"({"football_play":{"guid":"pl-2","title":"After","yardline":35,"synced":true,)"
           R"("client_created_at":"2030-01-01T00:00:00Z"}})");
  // Only pl-1 changes, though the body names pl-2. The synced flag and client_created_at in the
  // body are not applied: the play stays unsynced with its creation time.
  EXPECT_EQ(204, patched.status) << patched.body;
  EXPECT_EQ("", patched.body);
  const models::Play after = Play("pl-1");
  EXPECT_EQ("After", after.title.value_or(""));
  EXPECT_EQ(35, after.yardline.value_or(0));
  EXPECT_FALSE(after.synced);
  EXPECT_EQ("2024-09-06T19:05:00Z", models::FormatRfc3339(after.client_created_at));
  EXPECT_EQ("Before", Play("pl-2").title.value_or("")) << "the path's play only";

  // "respond" as the only item also asks for the record.
  std::vector<std::string> respond = Team();
  respond.push_back("X-Request-Options: respond");
  LanAnswer answered =
      Call("PUT", "/lan/football_plays/pl-1", R"({"football_play":{"title":"Put"}})", respond);
  EXPECT_EQ(200, answered.status);
  EXPECT_EQ("Put", Wrapped(answered, "football_play")["title"]);

  const struct {
    const char* method;
    const char* path;
    const char* body;
    long want_status;
    std::string want_body;
  } kRefused[] = {
      {"PATCH", "/lan/football_plays/pl-1", R"({"football_play":5})", 422,
       std::string(kNoPlayObjectText) + "\n"},
      {"PATCH", "/lan/football_plays/pl-1", R"({"title":"x"})", 422,
       std::string(kNoPlayObjectText) + "\n"},
      {"PATCH", "/lan/football_plays/nowhere", R"({"football_play":{"title":"x"}})", 404,
       "The play could not be found.\n"},
      {"PUT", "/lan/football_plays/pl-13", R"({"football_play":{"title":"x"}})", 404,
       "The play could not be found.\n"},
      {"PATCH", "/lan/football_plays/pl-synced", R"({"football_play":{"title":"x"}})", 422,
       "The play could not be updated because you are not the owner.\n"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    LanAnswer answer = Call(c.method, c.path, c.body);
    EXPECT_EQ(c.want_status, answer.status);
    EXPECT_EQ(c.want_body, answer.body);
  }
  // Both a body that is not JSON and a value of the wrong type are 422, each answered with one
  // line only.
  for (const char* body : {"not json", R"({"football_play":{"yardline":"far"}})"}) {
    SCOPED_TRACE(body);
    LanAnswer answer = Call("PATCH", "/lan/football_plays/pl-1", body);
    EXPECT_EQ(422, answer.status);
    EXPECT_EQ(1, std::count(answer.body.begin(), answer.body.end(), '\n')) << "answered once";
  }
  EXPECT_EQ("Put", Play("pl-1").title.value_or(""));
  EXPECT_EQ("Stored pl-13", Play("pl-13").title.value_or(""));
  EXPECT_EQ("Stored pl-synced", Play("pl-synced").title.value_or(""));
}

// A patch cannot move a play out of its team: the stored team stays, and
// another team's event is refused as the create refuses it.
TEST_F(LanEventRoutesTest, APlayPatchKeepsThePlayInItsTeam) {
  ASSERT_EQ(201, Call("POST", "/lan/teams/12/football_events", kEventBody).status);
  ASSERT_EQ(201, Call("POST", "/lan/football_events/ev-1/plays",
                      R"({"football_play":{"guid":"pl-1","title":"Before"}})")
                     .status);
  StoreEvent("ev-13", kOtherTeam);

  // Moving to another team's event is refused like a create under that event, and no field
  // changes, the title included.
  LanAnswer moved = Call("PATCH", "/lan/football_plays/pl-1",
                         R"({"football_play":{"team_id":13,"football_event_guid":"ev-13",)"
                         R"("title":"Moved"}})");
  EXPECT_EQ(422, moved.status);
  EXPECT_EQ("A play must have a valid football event guid.\n", moved.body);
  models::Play play = Play("pl-1");
  EXPECT_EQ("Before", play.title.value_or(""));
  EXPECT_EQ("ev-1", play.football_event_guid);
  EXPECT_EQ(kTeam, play.team_id);

  // A team_id alone is not applied: the patch succeeds, the title changes and the play stays in
  // team 12.
  LanAnswer team_only = Call("PATCH", "/lan/football_plays/pl-1",
                             R"({"football_play":{"team_id":13,"title":"Kept"}})");
  EXPECT_EQ(204, team_only.status) << team_only.body;
  play = Play("pl-1");
  EXPECT_EQ("Kept", play.title.value_or(""));
  EXPECT_EQ(kTeam, play.team_id);

  // Still served to its own team.
  LanAnswer shown = Call("GET", "/lan/football_plays/pl-1");
  EXPECT_EQ(200, shown.status);
  EXPECT_EQ("Kept", Wrapped(shown, "football_play")["title"]);
  // The play is still listed under its event for its own team.
  EXPECT_EQ(1u, Wrapped(Call("GET", "/lan/football_events/ev-1/plays"), "football_plays").size());
}

// A text over 1 MiB in a created or changed record is refused with 422
// naming the field, and nothing is stored or changed; 1 MiB is taken. A
// stored record with a longer text (the cloud's own) is still read.
TEST_F(LanEventRoutesTest, ARecordTextOver1MiBIsRefusedWith422) {
  ASSERT_EQ(201, Call("POST", "/lan/teams/12/football_events", kEventBody).status);
  StorePlay("pl-1", "ev-1", kTeam);
  // longest is exactly the limit and is accepted; over is one byte more, which the refusal text
  // gives as 1048577 against 1048576.
  const std::string longest(kRecordTextLimit, 'x');
  const std::string over(kRecordTextLimit + 1, 'x');
  auto refused = [](const char* key) {
    return std::string("The text of \"") + key +
           "\" holds 1048577 bytes; a record's text may hold at most 1048576.\n";
  };
  const struct {
    const char* method;
    const char* path;
    std::string body;
    const char* key;
  } kCases[] = {
      {"POST", "/lan/teams/12/football_events",
       json{{"football_event",
             {{"guid", "ev-long"},
              {"event_type_id", 1},
              {"date", "2024-09-06T19:00:00Z"},
              {"name", over}}}}
           .dump(),
       "name"},
      {"PATCH", "/lan/football_events/ev-1", json{{"football_event", {{"name", over}}}}.dump(),
       "name"},
      {"PUT", "/lan/football_events/ev-1", json{{"football_event", {{"home_pin", over}}}}.dump(),
       "home_pin"},
      {"POST", "/lan/football_events/ev-1/plays",
       json{{"football_play", {{"guid", "pl-long"}, {"title", over}}}}.dump(), "title"},
      {"PATCH", "/lan/football_plays/pl-1", json{{"football_play", {{"title", over}}}}.dump(),
       "title"},
      {"PUT", "/lan/football_plays/pl-1", json{{"football_play", {{"notes", over}}}}.dump(),
       "notes"},
      {"POST", "/lan/football_plays/pl-1/images",
       json{{"image", {{"guid", "im-long"}, {"camera_id", 1}, {"file_name", over}}}}.dump(),
       "file_name"},
      {"POST", "/lan/football_plays/pl-1/videos",
       json{{"football_play_video",
             {{"guid", "vi-long"},
              {"camera_id", 1},
              {"renditions_attributes", json::array({json{{"guid", "r"}, {"file_path", over}}})}}}}
           .dump(),
       "file_path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    LanAnswer answer = Call(c.method, c.path, c.body);
    EXPECT_EQ(422, answer.status);
    EXPECT_EQ(refused(c.key), answer.body);
  }
  // After all refusals, the stored event and play are unchanged and have no images or videos
  // added.
  EXPECT_EQ("Home game", Event("ev-1").name);
  const models::Play kept = Play("pl-1");
  EXPECT_EQ("Stored pl-1", kept.title.value_or(""));
  EXPECT_FALSE(kept.images.has_value() && !kept.images->empty());
  EXPECT_FALSE(kept.videos.has_value() && !kept.videos->empty());
  // value() assumes the read succeeds; an empty GUID means neither refused create was stored.
  EXPECT_TRUE(repos::db::DefaultEventsDb().GetEvent("ev-long").value().guid.empty());
  EXPECT_TRUE(repos::db::DefaultPlaysDb().GetPlay("pl-long").value().guid.empty());

  LanAnswer taken = Call("POST", "/lan/football_events/ev-1/plays",
                         json{{"football_play", {{"guid", "pl-max"}, {"title", longest}}}}.dump());
  EXPECT_EQ(201, taken.status);
  EXPECT_EQ(longest, Play("pl-max").title.value_or(""));

  // A record stored directly, with a text twice the limit, is served whole, so the limit applies
  // only to texts sent to these routes.
  models::Play cloud_own = Play("pl-1");
  cloud_own.guid = "pl-cloud";
  cloud_own.title = std::string(2 * kRecordTextLimit, 'c');
  ASSERT_TRUE(repos::db::DefaultPlaysDb().SavePlay(cloud_own).ok());
  LanAnswer shown = Call("GET", "/lan/football_plays/pl-cloud");
  EXPECT_EQ(200, shown.status);
  EXPECT_EQ(2 * kRecordTextLimit,
            Wrapped(shown, "football_play")["title"].get<std::string>().size());
}

}  // namespace
}  // namespace routes
