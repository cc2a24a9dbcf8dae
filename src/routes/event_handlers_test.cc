// The desktop event routes over real HTTP, through the real desktop router
// (its registration order is part of what is shown), against the real
// database, the stateful fake cloud, the process's upload queues and the
// push channel.
#include "routes/event_handlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client_setups.h"
#include "api/escape.h"
#include "bsondoc/value.h"
#include "concurrency/testing/fake_clock.h"
#include "contexts/record_key.h"
#include "db/db.h"
#include "models/plays.h"
#include "queues/events/event_upload.h"
#include "queues/priority/priority_queue_manager.h"
#include "queues/status/status.h"
#include "queues/upload_manager.h"
#include "repos/api/testing/remote_test.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/db/testing/fail_on_nth_call.h"
#include "repos/socket/testing/push_channel_fixture.h"
#include "routes/routers.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"
#include "routes/testing/unusable_guids.h"
#include "services/angles.h"
#include "services/delayed_trades.h"
#include "services/export_service.h"

namespace routes {
namespace {

using nlohmann::json;
using repos::api::testing::cloud;
using repos::api::testing::Json;
using repos::socket::testing::DesktopClient;
using testing::Answer;
using testing::Send;
using testing::ServedRouter;

// The export folder of the whole program, set before any thread starts.
std::string* export_root = nullptr;
class ExportRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the trailing six X characters in place, so the pattern must sit in a
    // writable buffer; the std::string's data() gives one.
    std::string pattern = (std::filesystem::temp_directory_path() / "lv-export-XXXXXX").string();
    // The directory's path is kept for the whole run so that the open-folder check can confirm
    // export folders land under it, and ENV_EXPORTPATH points the export service there.
    export_root = new std::string(::mkdtemp(pattern.data()));
    ::setenv("ENV_EXPORTPATH", export_root->c_str(), 1);
  }
  // Runs once after every test, in reverse order of registration, so the cloud environment
  // registered after this one is torn down first.
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown; leftovers stay
    // in the temp directory.
    std::error_code ec;
    std::filesystem::remove_all(*export_root, ec);
    delete export_root;
  }
};
// Global environments set up in the order they are added, and these two are added in file order
// during static initialisation, so the export folder exists before the fake cloud starts.
const auto* const kExport = ::testing::AddGlobalTestEnvironment(new ExportRoot);
const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new repos::api::testing::CloudEnvironment);

// Error answers end with a newline after their text, so the expected bodies carry one too.
const std::string kMissingAuthLine = "Missing Authentication\n";
const std::string kInternalErrorLine = std::string(kInternalErrorText) + "\n";

// Polls every 10 ms for at most 20 s and returns false on timeout, so callers wrap it in
// EXPECT_TRUE or ASSERT_TRUE. The condition is checked before the first sleep, so one that already
// holds returns at once.
bool WaitFor(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class EventRoutesTest : public testing::SignedInTest {
 protected:
  // One desktop router for the program: its push hub and the hub's tasks
  // are made once per process.
  static void SetUpTestSuite() { desktop_ = new ServedRouter(NewDesktopRouter()); }
  // The shared router outlives every test of the suite and is freed only here, after the last one.
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  // Every test shares one router and the process-wide queues, so each starts by putting that
  // shared state back to a known point. The base sign-in comes first; if it failed fatally, the
  // resets are skipped.
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    // Drops whatever plays and records the previous test left in the fake cloud.
    cloud->Reset();
    // Cloud mode is the default here; the tests that need a LAN host switch to it themselves.
    SelectMode(R"({"modes":{"selected":"cloud"}})");
    queues::status::ClearCurrentlyUploadingEvent();
    queues::status::SetIsRecording(false);
    services::DelayedTrades().StopWatching();
    // The event upload manager is started on the fixture's fake clock rather than the real one.
    queues::events::InitEventUploadManager(clock_);
  }
  // Steps run in reverse of SetUp: pending queue rebuilds are joined first so that none of them
  // touches a manager after it is stopped, and the base teardown comes last.
  void TearDown() override {
    JoinUploadQueueRebuilds();
    queues::StopUploadManager();
    queues::events::StopEventUploadManager();
    queues::priority::PriorityQueueManager::StopAll();
    queues::status::ClearCurrentlyUploadingEvent();
    ::api::testing::ResetKeptClients();
    SignedInTest::TearDown();
  }

  uint16_t port() const { return desktop_->port(); }
  // Sends with the signed-in session's headers unless others are given. Stdout is captured around
  // the call and the captured text is thrown away, keeping the error texts the server prints out
  // of the test log.
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
            std::vector<std::string> headers = SessionHeaders()) {
    ::testing::internal::CaptureStdout();  // the error answers print their text
    Answer a = Send(port(), method, path, body, headers);
    (void)::testing::internal::GetCapturedStdout();
    return a;
  }
  // An empty header list means no session at all, which is how the session-checked routes are
  // driven to 401.
  Answer DoWithoutSession(const std::string& method, const std::string& path,
                          const std::string& body = "") {
    return Do(method, path, body, {});
  }

  // Writes the event straight to the database, bypassing the routes, always under the fixture's
  // team kTeam.
  void Store(const std::string& guid, bool synced = false, bool hosted = true,
             const std::string& name = "", int64_t type = 1) {
    models::FootballEvent e;
    e.guid = guid;
    e.name = name;
    e.team_id = kTeam;
    e.event_type_id = type;
    e.synced = synced;
    e.hosted = hosted;
    ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(e).ok()) << guid;
  }
  // Falls back to an empty record when the read fails, so callers can check that nothing was
  // stored through an empty guid.
  models::FootballEvent Stored(const std::string& guid) {
    auto e = repos::db::DefaultEventsDb().GetEvent(guid);
    EXPECT_TRUE(e.ok()) << guid;
    return e.ok() ? *e : models::FootballEvent{};
  }
  // Only the synced flag varies; the upload tests use it to choose which plays a start should
  // queue.
  void StorePlay(const std::string& guid, const std::string& event_guid, bool synced) {
    models::Play p;
    p.guid = guid;
    p.football_event_guid = event_guid;
    p.team_id = kTeam;
    p.synced = synced;
    ASSERT_TRUE(repos::db::PlaysDb().SavePlay(p).ok()) << guid;
  }

  // Reads push frames until one holds every part; its text, or "" when
  // none came within the bound.
  static std::string FrameWith(DesktopClient& client, const std::vector<std::string>& parts) {
    // At most 50 frames are read, each waiting up to 10 s. A read that times out ends the search
    // at once with "", while frames lacking any part are skipped, so unrelated push messages in
    // between do not spoil the match.
    for (int i = 0; i < 50; ++i) {
      auto frame = client.Read(std::chrono::milliseconds(10000));
      if (!frame) return "";
      bool all = true;
      // Every part must appear somewhere in the frame's text; their order does not matter.
      for (const auto& p : parts) all = all && frame->text.find(p) != std::string::npos;
      if (all) return frame->text;
    }
    return "";
  }

  // Created in SetUpTestSuite and shared by all tests of the suite.
  static ServedRouter* desktop_;
  // A fresh fake clock per test, handed to the upload managers and the video queue.
  concurrency::testing::FakeClock clock_;
};

ServedRouter* EventRoutesTest::desktop_ = nullptr;

TEST_F(EventRoutesTest, OnlyTheMarkedRoutesCheckTheSessionAndFixedPathsWin) {
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } kSessionRoutes[] = {{"GET", "/football_events", ""},
                        {"POST", "/football_events", R"({"guid":"e1","name":"x"})"},
                        {"GET", "/football_events/e1", ""},
                        {"DELETE", "/football_events/e1", ""},
                        // #10 with the GUID "recording": only POST reaches #24.
                        {"GET", "/football_events/recording", ""}};
  // A stored event gives the unauthenticated DELETE something to remove, and the check after the
  // loop shows it survived.
  Store("e1");
  for (const auto& c : kSessionRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Answer a = DoWithoutSession(c.method, c.path, c.body);
    EXPECT_EQ(401, a.status);
    EXPECT_EQ(kMissingAuthLine, a.body);
  }
  EXPECT_FALSE(Stored("e1").deleted);

  // The fixed paths are registered before "/football_events/{eventGuid}".
  EXPECT_EQ(200, DoWithoutSession("GET", "/football_events/stopUploadQueue").status);
  EXPECT_EQ(200, DoWithoutSession("GET", "/football_events/cancelDownloadExport").status);
  // POST on this path reaches the recording handler, unlike the GET in the table above.
  EXPECT_EQ(200, DoWithoutSession("POST", "/football_events/recording", "{}").status);
  // A PUT on a fixed path is the update of an event of that GUID.
  EXPECT_EQ(204, DoWithoutSession("PUT", "/football_events/stopUploadQueue",
                                  R"({"football_event":{"name":"odd"}})")
                     .status);
  // The update created a record named after the fixed path's text.
  EXPECT_EQ("odd", Stored("stopUploadQueue").name);
  // The collection path has no PATCH route.
  EXPECT_EQ(404, Do("PATCH", "/football_events").status);
  // A trailing slash leaves an empty GUID segment, which no route matches.
  EXPECT_EQ(404, Do("GET", "/football_events/").status);
}

TEST_F(EventRoutesTest, ListAnswersTheTeamsEventsAsAnArray) {
  Answer a = Do("GET", "/football_events");
  EXPECT_EQ(200, a.status);
  EXPECT_EQ("[]", a.body);

  Store("e1");
  Store("e2");
  // A from_revision that is not a number, is zero or is empty lists every event, in storage order.
  for (const char* query : {"", "?from_revision=abc", "?from_revision=0", "?from_revision="}) {
    SCOPED_TRACE(query);
    a = Do("GET", std::string("/football_events") + query);
    ASSERT_EQ(200, a.status);
    const json listed = json::parse(a.body);
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ("e1", listed[0]["guid"]);
    EXPECT_EQ("e2", listed[1]["guid"]);
  }
  // Every stored revision is below this one.
  a = Do("GET", "/football_events?from_revision=999999999");
  EXPECT_EQ(200, a.status);
  EXPECT_EQ("[]", a.body);
}

// No SetOnline here, so the session stays offline.
TEST_F(EventRoutesTest, CreateStoresTheTopLevelKeysAndAnswersTheStoredEvent) {
  // Offline, so that the upload queue cannot mark the event synced before
  // it is read back.
  Answer a = Do("POST", "/football_events",
                R"({"guid":"e1","name":"Opener","event_type_id":1,)"
                R"("date":"2026-03-09T18:00:00Z","home_pin":"12","visitor_pin":"34",)"
                R"("headless":true,"hosted":false,"synced":true,"team_id":99})");
  ASSERT_EQ(201, a.status) << a.body;
  json created = json::parse(a.body);
  EXPECT_EQ("e1", created["guid"]);
  EXPECT_EQ("Opener", created["name"]);
  EXPECT_EQ("2026-03-09T18:00:00Z", created["date"]);
  EXPECT_EQ("12", created["home_pin"]);
  EXPECT_EQ("34", created["visitor_pin"]);
  EXPECT_EQ(true, created["headless"]);
  // The body's false is overridden: a created event is always hosted.
  EXPECT_EQ(true, created["hosted"]);
  // The body's synced and team_id are ignored; the team comes from the session.
  EXPECT_EQ(false, created["synced"]);
  EXPECT_EQ(kTeam, created["team_id"]);

  // The same GUID again: its fields are overwritten.
  a = Do("POST", "/football_events", R"({"guid":"e1","name":"Renamed","date":"yesterday"})");
  ASSERT_EQ(201, a.status);
  created = json::parse(a.body);
  EXPECT_EQ("Renamed", created["name"]);
  EXPECT_EQ("0001-01-01T00:00:00Z", created["date"]);  // not RFC 3339: left empty
  // A repeated create leaves hosted set.
  EXPECT_EQ(true, created["hosted"]);

  // A wrapped body holds none of the keys, so no GUID: refused.
  a = Do("POST", "/football_events", R"({"football_event":{"guid":"w1","name":"Wrapped"}})");
  EXPECT_EQ(422, a.status);
  EXPECT_EQ("An event guid must be provided.\n", a.body);
  EXPECT_TRUE(Stored("w1").guid.empty());
  // Only the first create's row exists; the refused wrapped body added none.
  EXPECT_EQ(1, ::db::Count("football_events", {}).value_or(-1));

  // A body that is valid JSON but not an object fails harder than a missing GUID: 500 with the
  // generic text.
  a = Do("POST", "/football_events", "[1,2]");
  EXPECT_EQ(500, a.status);
  EXPECT_EQ(kInternalErrorLine, a.body);
}

// A client's GUID that cannot be a key is refused; nothing is stored or
// queued.
TEST_F(EventRoutesTest, CreateRefusesGuidsThatCannotBeKeys) {
  for (const testing::UnusableGuid& c : testing::UnusableGuids()) {
    SCOPED_TRACE(c.name);
    // The replace error handler lets guids holding invalid UTF-8 still be serialised instead of
    // throwing, so they reach the server as text.
    const Answer a = Do(
        "POST", "/football_events",
        json{{"guid", c.guid}, {"name", "x"}}.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(422, a.status);
    // An empty GUID gets the missing-GUID text; every other unusable one gets the invalid-GUID
    // text.
    EXPECT_EQ(a.body, std::string(c.empty ? "An event guid must be provided."
                                          : contexts::kInvalidGuidText) +
                          "\n");
  }
  EXPECT_EQ(0, ::db::Count("football_events", {}).value_or(-1));
}

// A change of an event that is not stored stores it under the path's GUID:
// one that cannot be a key is refused the same way.
TEST_F(EventRoutesTest, ChangeRefusesANewGuidInThePathThatCannotBeAKey) {
  // The path guids are escaped so each one arrives as a single path segment.
  for (const testing::UnusableGuid& c : testing::UnusablePathGuids()) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"PUT", "PATCH"}) {
      SCOPED_TRACE(method);
      const Answer a = Do(method, "/football_events/" + api::EscapeSegment(c.guid),
                          R"({"football_event":{"name":"x"}})");
      EXPECT_EQ(422, a.status);
      EXPECT_EQ(std::string(contexts::kInvalidGuidText) + "\n", a.body);
    }
  }
  EXPECT_EQ(0, ::db::Count("football_events", {}).value_or(-1));
}

// Builds a router of its own holding only the create route, bound to a context whose events
// repository is wrapped to fail its first call, so the save inside the create fails.
TEST_F(EventRoutesTest, CreateThatCannotBeStoredIs422) {
  const repos::db::EventsDb real;
  repos::testing::FailOnNthCall<repos::db::EventsRepository> failing(real, {.nth = 1});
  // Only the events repository is set; the create route must need nothing else for this to work.
  RouteContext ctx{.events = failing};
  auto router = std::make_unique<Router>();
  router->Add({"POST"}, "/football_events", Bind(ctx, FootballEventsPost));
  // Served on its own port, apart from the shared desktop router.
  ServedRouter served(std::move(router));
  ::testing::internal::CaptureStdout();
  const Answer a =
      Send(served.port(), "POST", "/football_events", R"({"guid":"e1"})", SessionHeaders());
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(422, a.status);
  // The failure's own text is passed through as the answer body.
  EXPECT_EQ("injected failure\n", a.body);
  // The failed save left nothing in the real database.
  EXPECT_TRUE(Stored("e1").guid.empty());
}

TEST_F(EventRoutesTest, ShowAnswersTheEventOrAnEmptyRecord) {
  Store("e1", false, true, "Opener");
  Answer a = Do("GET", "/football_events/e1");
  ASSERT_EQ(200, a.status);
  EXPECT_EQ("Opener", json::parse(a.body)["name"]);

  // An unknown GUID is not a 404: the handler answers 200 with an all-empty record.
  a = Do("GET", "/football_events/missing");
  ASSERT_EQ(200, a.status);
  const json empty = json::parse(a.body);
  EXPECT_EQ("", empty["guid"]);
  EXPECT_EQ(0, empty["team_id"]);
  EXPECT_EQ(0, empty["id"]);
}

TEST_F(EventRoutesTest, PutAndPatchUpdateTheEventOfThePath) {
  for (const char* method : {"PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    // One GUID per method keeps the PUT and PATCH passes from sharing a record.
    const std::string guid = std::string("e-") + method;
    // Stored unhosted so the accepted update can be seen turning hosted back on.
    Store(guid, false, /*hosted=*/false, "Old");
    const std::string path = "/football_events/" + guid;
    const struct {
      const char* body;
      std::string want_body;
    } kRefused[] = {
        {"{}", std::string(kMissingFootballEventText) + "\n"},
        {R"({"football_event":null})", std::string(kMissingFootballEventText) + "\n"},
        {"", "EOF\n"},
        {R"({"football_event":)", "unexpected EOF\n"},
    };
    // Missing or null football_event and unreadable bodies are refused with the reader's own error
    // text.
    for (const auto& c : kRefused) {
      SCOPED_TRACE(c.body);
      const Answer a = Do(method, path, c.body);
      EXPECT_EQ(422, a.status);
      EXPECT_EQ(c.want_body, a.body);
    }
    EXPECT_EQ(422, Do(method, path, "not json").status);
    // None of the refused bodies touched the record.
    EXPECT_EQ("Old", Stored(guid).name);

    // Only the first value counts; guid, team_id and synced of the body do
    // nothing.
    Answer a = Do(method, path,
                  R"({"football_event":{"name":"New","guid":"other","team_id":99,"synced":true}})"
                  R"( trailing)");
    EXPECT_EQ(204, a.status);
    EXPECT_EQ("", a.body);
    models::FootballEvent stored = Stored(guid);
    EXPECT_EQ("New", stored.name);
    EXPECT_EQ(kTeam, stored.team_id);
    EXPECT_FALSE(stored.synced);
    EXPECT_TRUE(stored.hosted);  // a local change hosts it again
    // The body's guid created no second record.
    EXPECT_TRUE(Stored("other").guid.empty());

    std::vector<std::string> headers = SessionHeaders();
    // Request options are a semicolon-separated list; "respond" asks for the updated event instead
    // of an empty 204.
    headers.push_back("X-Request-Options: other;respond");
    a = Do(method, path, R"({"football_event":{"name":"Newer"}})", headers);
    ASSERT_EQ(200, a.status);
    EXPECT_EQ("Newer", json::parse(a.body)["name"]);
    EXPECT_EQ(guid, json::parse(a.body)["guid"]);
  }
}

TEST_F(EventRoutesTest, UpdateOfASyncedEventOnALanHostIsRefused) {
  Store("s1", /*synced=*/true);
  SelectMode(R"({"modes":{"selected":"lanserver"}})");
  const Answer a = Do("PATCH", "/football_events/s1", R"({"football_event":{"name":"New"}})");
  EXPECT_EQ(422, a.status);
  EXPECT_EQ("The event could not be updated because you are not the owner.\n", a.body);
  // The refused update left the empty stored name.
  EXPECT_EQ("", Stored("s1").name);
}

TEST_F(EventRoutesTest, DeleteMarksTheEventAndEndsItsHosting) {
  // Deleting an unknown event fails with 500 rather than 404, and does not create it.
  Answer a = Do("DELETE", "/football_events/missing");
  EXPECT_EQ(500, a.status);
  EXPECT_EQ(kInternalErrorLine, a.body);
  EXPECT_TRUE(Stored("missing").guid.empty());

  Store("e1");
  std::vector<std::string> headers = SessionHeaders();
  // The respond option changes nothing for a delete: it still answers an empty 204.
  headers.push_back("X-Request-Options: respond");
  a = Do("DELETE", "/football_events/e1", "", headers);
  EXPECT_EQ(204, a.status);
  EXPECT_EQ("", a.body);
  // The row is kept, marked deleted and unhosted, rather than removed.
  const models::FootballEvent stored = Stored("e1");
  EXPECT_TRUE(stored.deleted);
  EXPECT_FALSE(stored.hosted);
}

// The hosted key is matched regardless of letter case, and a body without it sets the flag false.
TEST_F(EventRoutesTest, HostSetsTheFlagFromItsBody) {
  Store("e1", false, /*hosted=*/false);
  const struct {
    const char* body;
    bool want;
  } kCases[] = {{R"({"hosted":true})", true},
                {"{}", false},
                {R"({"HOSTED":true})", true},
                {R"({"Hosted":false})", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const Answer a = Do("PUT", "/football_events/e1/host", c.body);
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("", a.body);
    EXPECT_EQ(c.want, Stored("e1").hosted);
  }
  // Unreadable and empty bodies are both refused and leave the flag as the last case set it.
  EXPECT_EQ(422, Do("PUT", "/football_events/e1/host", "not json").status);
  EXPECT_EQ(422, Do("PUT", "/football_events/e1/host", "").status);
  // An unknown event fails with 500 and is not created.
  const Answer a = Do("PUT", "/football_events/missing/host", R"({"hosted":true})");
  EXPECT_EQ(500, a.status);
  EXPECT_TRUE(Stored("missing").guid.empty());
}

TEST_F(EventRoutesTest, DownloadExportCancelAndOpenFolderReachTheirServices) {
  Store("e1", false, true, "Opener");
  // LAN host mode is what makes the download refuse and the export finish at once.
  SelectMode(R"({"modes":{"selected":"lanserver"}})");
  // The push client connects before the requests so it is there to receive their frames.
  auto client = DesktopClient::Connect(port());
  ASSERT_NE(nullptr, client);

  // The route answers 200 straight away; the download's outcome arrives later as a push frame.
  Answer a = Do("GET", "/football_events/e1/download");
  EXPECT_EQ(200, a.status);
  EXPECT_EQ("", a.body);
  EXPECT_NE("",
            FrameWith(*client, {R"("event":"download")", "Cannot download plays in Host mode"}));

  // On a LAN host an export completes with the videos present: none here.
  a = Do("GET", "/football_events/e1/export");
  EXPECT_EQ(200, a.status);
  EXPECT_NE("", FrameWith(*client, {R"("event":"export")", R"("EventGuid":"e1")"}));

  // Both cancel routes answer an empty 200 even when nothing is being exported.
  for (const char* path :
       {"/football_events/e1/cancelDownloadExport", "/football_events/cancelDownloadExport"}) {
    SCOPED_TRACE(path);
    a = Do("GET", path);
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("", a.body);
  }

  a = Do("GET", "/football_events/e1/openExportFolder");
  ASSERT_EQ(200, a.status);
  const std::string folder = services::DefaultExportService().EventFolder(Stored("e1"));
  EXPECT_EQ(json({{"exportFolderPath", folder}}).dump(), a.body);
  // rfind with position 0 only matches at the start, so this checks that the folder lies under the
  // temporary export root.
  EXPECT_EQ(0u, folder.rfind(*export_root, 0)) << folder;
  // An event that is not stored reads as an empty one: the folder of that.
  a = Do("GET", "/football_events/missing/openExportFolder");
  ASSERT_EQ(200, a.status);
  EXPECT_EQ(json({{"exportFolderPath",
                   services::DefaultExportService().EventFolder(models::FootballEvent{})}})
                .dump(),
            a.body);
}

// An export whose video waits in the download queue is cancelled through
// either route: its client gets the export's final message, with Error set
// and a text that says why, and the event is no longer being exported.
TEST_F(EventRoutesTest, CancelEndsARunningExportWithItsFinalMessage) {
  // Online, so the export fetches the event's plays from the fake cloud.
  SetOnline();
  // Clears the cached angle list so the angle code type stored next is read.
  services::testing::ResetSortedAngles();
  // The single angle's id 5 is the angle_id of the video put in the cloud below.
  bsondoc::Array angles;
  angles.Append(bsondoc::Value(
      bsondoc::Document{{"id", int64_t{5}}, {"name", "Sideline"}, {"order", int64_t{1}}}));
  ASSERT_TRUE(
      ::db::Upsert(
          "code_types", std::nullopt,
          bsondoc::Document{
              {"id", int64_t{9}}, {"name", "Angle"}, {"sport_id", int64_t{1}}, {"codes", angles}})
          .ok());
  auto client = DesktopClient::Connect(port());
  ASSERT_NE(nullptr, client);
  // Each round takes the next id, 7001 then 7002, so the two routes export different events.
  int64_t id = 7000;
  for (const char* route :
       {"/football_events/{guid}/cancelDownloadExport", "/football_events/cancelDownloadExport"}) {
    SCOPED_TRACE(route);
    const std::string guid = "cancelled-" + std::to_string(++id);
    models::FootballEvent e;
    e.guid = guid;
    e.id = id;
    e.name = "Cancelled";
    e.team_id = kTeam;
    // Stored as synced so the export works from the cloud's copy of its plays.
    e.synced = true;
    ASSERT_TRUE(repos::db::DefaultEventsDb().SaveEvent(e).ok());
    const std::string play = guid + "-play";
    cloud->PutPlay(
        Json{{"guid", play},
             {"football_event_id", id},
             {"football_event_guid", guid},
             {"team_id", kTeam},
             {"play_number", 1},
             {"videos",
              Json::array({Json{{"guid", play + "-video"},
                                {"camera_id", 3},
                                {"angle_id", 5},
                                {"renditions_attributes",
                                 Json::array({Json{{"guid", play + "-r"},
                                                   {"file_path", "/b/t/" + play + ".mp4"}}})}}})}});
    // The video waits: the export runs until it is cancelled.
    queues::priority::PriorityQueueManager::Initialize("videoQueue", 5000, 2,
                                                       std::chrono::seconds(3), clock_);
    // Paused, the queue never downloads the video, so the export stays running until the cancel.
    queues::priority::PriorityQueueManager::Pause("videoQueue");
    ASSERT_EQ(200, Do("GET", "/football_events/" + guid + "/export").status);
    // The export queued exactly one video item for this event.
    ASSERT_EQ(1, queues::priority::PriorityQueueManager::CountForEvent("videoQueue", guid));
    ASSERT_TRUE(services::DefaultExportService().isEventExporting(guid));

    std::string path = route;
    if (const size_t at = path.find("{guid}"); at != std::string::npos) {
      // Six is the length of "{guid}", so the placeholder is replaced by the event's GUID.
      path.replace(at, 6, guid);
    }
    const Answer a = Do("GET", path);
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("", a.body);
    const std::string frame = FrameWith(*client, {R"("event":"export")", guid});
    EXPECT_NE(std::string::npos, frame.find(R"("Message":"Export cancelled")")) << frame;
    EXPECT_NE(std::string::npos, frame.find(R"("Partial":false,"Error":true)")) << frame;
    // The cancel ended the export and removed its queued item from the video queue.
    EXPECT_FALSE(services::DefaultExportService().isEventExporting(guid));
    EXPECT_EQ(0, queues::priority::PriorityQueueManager::CountForEvent("videoQueue", guid));
  }
}

TEST_F(EventRoutesTest, StartAndStopUploadChooseTheUploadingEvent) {
  queues::InitUploadManager(clock_);  // offline: the plays wait for a retry
  // Both names are left empty, yet the uploading status reads Game and Practice below, so that
  // name does not come from the stored name.
  Store("game", false, true, "", /*type=*/1);
  Store("practice", false, true, "", /*type=*/2);
  StorePlay("g1", "game", false);
  StorePlay("g2", "game", false);
  // A synced play is not queued, which leaves two pending for this event.
  StorePlay("g3", "game", true);
  StorePlay("p1", "practice", false);

  EXPECT_EQ(200, Do("GET", "/football_events/game/startUploadQueue").status);
  JoinUploadQueueRebuilds();
  EXPECT_TRUE(WaitFor([] { return queues::GetPendingUploads() == 2; }));
  // Offline, both wait for a retry once tried; one still in flight when the
  // queue is rebuilt would come back to the retry list after it.
  EXPECT_TRUE(WaitFor([] { return queues::testing::RetryListSize() == 2; }));
  EXPECT_EQ("game", queues::status::GetCurrentlyUploadingEvent().guid);
  EXPECT_EQ("Game", queues::status::GetCurrentlyUploadingEvent().name);
  EXPECT_EQ("game", services::DelayedTrades().watched_event());
  // The watch is new: no quiet ticks counted yet.
  EXPECT_EQ(0, services::DelayedTrades().quiet_ticks());

  // The event uploads already: nothing more is done.
  services::DelayedTrades().StopWatching();
  EXPECT_EQ(200, Do("GET", "/football_events/game/startUploadQueue").status);
  JoinUploadQueueRebuilds();
  // The second start changed nothing, so the watch stopped by hand stays empty.
  EXPECT_EQ("", services::DelayedTrades().watched_event());

  // Another event replaces it and rebuilds the queue from its plays.
  EXPECT_EQ(200, Do("GET", "/football_events/practice/startUploadQueue").status);
  JoinUploadQueueRebuilds();
  // The queue now holds only the practice event's one unsynced play.
  EXPECT_TRUE(WaitFor([] { return queues::GetPendingUploads() == 1; }));
  EXPECT_EQ("Practice", queues::status::GetCurrentlyUploadingEvent().name);
  EXPECT_EQ("practice", services::DelayedTrades().watched_event());

  EXPECT_EQ(200, Do("GET", "/football_events/stopUploadQueue").status);
  // The stop empties the queue, clears the uploading event and ends the watch.
  EXPECT_TRUE(WaitFor([] { return queues::GetPendingUploads() == 0; }));
  EXPECT_EQ("", queues::status::GetCurrentlyUploadingEvent().guid);
  EXPECT_EQ("", services::DelayedTrades().watched_event());

  // With no event uploading, a stop only clears the delayed-trade watch.
  services::DelayedTrades().WatchEvent("watched");
  // A play queued by hand with no event uploading.
  queues::AddToUploadQueue("g1");
  EXPECT_EQ(200, Do("GET", "/football_events/stopUploadQueue").status);
  EXPECT_EQ("", services::DelayedTrades().watched_event());
  // A stop with no uploading event leaves that hand-queued play pending.
  EXPECT_TRUE(WaitFor([] { return queues::GetPendingUploads() == 1; }));

  // An event that is not stored uploads under the empty name.
  EXPECT_EQ(200, Do("GET", "/football_events/ghost/startUploadQueue").status);
  EXPECT_EQ("ghost", queues::status::GetCurrentlyUploadingEvent().guid);
  // The status carries the GUID even though no such event is stored.
  EXPECT_EQ("", queues::status::GetCurrentlyUploadingEvent().name);
}

// The start's refill runs on a task of its own: a stop, or a start for
// another event, that comes right after it has the last word.
TEST_F(EventRoutesTest, AStopOrAnotherStartRightAfterAStartHasTheLastWord) {
  queues::InitUploadManager(clock_);  // offline: the plays wait for a retry
  Store("big");
  Store("small");
  // Three hundred plays make the big event's refill long enough to still be running when the next
  // request arrives.
  for (int i = 0; i < 300; ++i) StorePlay("big-" + std::to_string(i), "big", false);
  for (int i = 0; i < 3; ++i) StorePlay("small-" + std::to_string(i), "small", false);
  // Several rounds give the race between the refill task and the following request more chances to
  // show.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(200, Do("GET", "/football_events/big/startUploadQueue").status);
    ASSERT_EQ(200, Do("GET", "/football_events/stopUploadQueue").status);
    JoinUploadQueueRebuilds();
    // After the stop and the joined rebuilds, nothing of the big event may remain queued.
    ASSERT_TRUE(WaitFor([] { return queues::GetPendingUploads() == 0; }))
        << queues::GetPendingUploads() << " pending after the stop";

    ASSERT_EQ(200, Do("GET", "/football_events/big/startUploadQueue").status);
    ASSERT_EQ(200, Do("GET", "/football_events/small/startUploadQueue").status);
    JoinUploadQueueRebuilds();
    // Only the small event's three plays may end up waiting once the rebuilds finish.
    ASSERT_TRUE(WaitFor([] { return queues::testing::RetryListSize() == 3; }))
        << queues::GetPendingUploads() << " pending for the later start's 3 plays";
    EXPECT_EQ(3, queues::GetPendingUploads());
    // Stops at the end of the round so the next round starts from an empty queue.
    ASSERT_EQ(200, Do("GET", "/football_events/stopUploadQueue").status);
  }
}

TEST_F(EventRoutesTest, RecordingSetsTheFlagAndEveryWayOutReleasesTheLock) {
  const struct {
    const char* body;
    long want_status;
    bool want_recording;
  } kCases[] = {
      {R"({"recording":true})", 200, true},
      {"", 422, true},
      {"{", 422, true},
      {R"({"Recording":false})", 200, false},
      {R"({"RECORDING":true})", 200, true},
      {"{}", 200, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const Answer a = Do("POST", "/football_events/recording", c.body);
    EXPECT_EQ(c.want_status, a.status);
    EXPECT_EQ(c.want_recording, queues::status::GetIsRecording());
    // The lock was given back: the other two handlers under it answer.
    EXPECT_EQ(200, Do("GET", "/football_events/stopUploadQueue").status);
    // The GUID is not stored; the start answers 200 anyway.
    EXPECT_EQ(200, Do("GET", "/football_events/e1/startUploadQueue").status);
  }
}

// The desktop's creates and changes of events, plays and their media
// records refuse a text over 1 MiB with 422 naming the field, and store
// nothing of it.
TEST_F(EventRoutesTest, ARecordTextOver1MiBIsRefusedWith422) {
  Store("e1", /*synced=*/false, /*hosted=*/true, "Old");
  models::Play play;
  play.guid = "p1";
  play.football_event_guid = "e1";
  play.team_id = kTeam;
  play.title = "Dive";
  ASSERT_TRUE(repos::db::DefaultPlaysDb().SavePlay(play).ok());
  // One byte over the limit, which the refusal text gives as 1048577 against 1048576.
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
      {"POST", "/football_events", json{{"guid", "e-long"}, {"name", over}}.dump(), "name"},
      {"PATCH", "/football_events/e1", json{{"football_event", {{"name", over}}}}.dump(), "name"},
      {"PUT", "/football_events/e1", json{{"football_event", {{"home_pin", over}}}}.dump(),
       "home_pin"},
      {"POST", "/football_events/e1/plays",
       json{{"football_play", {{"guid", "p-long"}, {"title", over}}}}.dump(), "title"},
      {"PATCH", "/plays/p1", json{{"football_play", {{"title", over}}}}.dump(), "title"},
      {"PUT", "/plays/p1", json{{"football_play", {{"notes", over}}}}.dump(), "notes"},
      {"POST", "/football_plays/p1/images",
       json{{"football_play_image", {{"guid", "i-long"}, {"file_name", over}}}}.dump(),
       "file_name"},
      {"POST", "/football_plays/p1/videos",
       json{{"football_play_video",
             {{"guid", "v-long"},
              {"renditions_attributes", json::array({json{{"guid", "r"}, {"file_path", over}}})}}}}
           .dump(),
       "file_path"},
  };
  // Covers events, plays, their images and a video's nested rendition, through both create and
  // change routes.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Answer answer = Do(c.method, c.path, c.body);
    EXPECT_EQ(422, answer.status);
    EXPECT_EQ(refused(c.key), answer.body);
  }
  // No refused request changed or created a record, including the nested play media.
  EXPECT_EQ("Old", Stored("e1").name);
  EXPECT_TRUE(Stored("e-long").guid.empty());
  auto kept = repos::db::DefaultPlaysDb().GetPlay("p1");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ("Dive", kept->title.value_or(""));
  EXPECT_FALSE(kept->notes.has_value());
  EXPECT_FALSE(kept->images.has_value() && !kept->images->empty());
  EXPECT_FALSE(kept->videos.has_value() && !kept->videos->empty());
  // Reading a play that is not stored gives an empty one, so value() does not throw here.
  EXPECT_TRUE(repos::db::DefaultPlaysDb().GetPlay("p-long").value().guid.empty());
}

}  // namespace
}  // namespace routes
