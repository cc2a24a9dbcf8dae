// The event sockets, the LAN TeamId check and the host list, served over
// real HTTP and WebSocket connections against the real database.
#include "routes/event_socket_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_peer.h"
#include "concurrency/channel.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "current_user/testing/room_hub.h"
#include "db/db.h"
#include "db/testing/session_fixture.h"
#include "messengers/messengers.h"
#include "net/server.h"
#include "net/testing/inbox.h"
#include "net/websocket.h"
#include "repos/db/events_db.h"
#include "repos/db/testing/fail_on_nth_call.h"
#include "routes/answers.h"
#include "routes/discovery_handlers.h"
#include "routes/kit.h"
#include "routes/router.h"
#include "routes/routers.h"
#include "routes/testing/served_router.h"

namespace routes {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using testing::Get;
using ::testing::HasSubstr;
using testing::ServedRouter;

// The signed-in team: SetUp stores the profile with team 12, stores kOwnEvent under team 12 and
// kOtherTeamsEvent under team 13, and every accepted request sends "TeamId: 12".
constexpr int64_t kTeam = 12;
constexpr char kOwnEvent[] = "event-own";
constexpr char kOtherTeamsEvent[] = "event-other";
constexpr char kLanServerText[] = R"({"modes":{"selected":"lanserver"}})";
constexpr char kLanClientText[] =
    R"({"modes":{"selected":"lanclient"},"serverIp":"","serverPort":"0",)"
    R"("findHostAutomatically":false})";

// The desktop routes of this module, in the desktop router's order.
std::unique_ptr<Router> DesktopRoutes(const RouteContext& ctx = {}) {
  // With the default empty context every repository is the process's real one.
  // AFailedEventReadIs422 passes a context whose events repository fails.
  auto router = std::make_unique<Router>();
  router->Add({"GET"}, "/ws/events/{eventGuid}", Bind(ctx, EventSocketLocalGet));
  router->Add({"GET"}, "/discover_hosts", Bind(ctx, DiscoveryHandler::Hosts));
  return router;
}

// The LAN event socket alone, as the LAN router registers it.
std::unique_ptr<Router> LanSocketRoute(const RouteContext& ctx) {
  // Built here rather than through NewLANRouter so that a test can bind a context holding a
  // failing events repository.
  auto router = std::make_unique<Router>();
  router->Add({"GET"}, "/lan/ws/events/{eventGuid}", Bind(ctx, EventSocketGet));
  return router;
}

using net::testing::Inbox;

// Each test starts from reset current_user state, a stored profile of team 12 and the two stored
// events of kTeam and kTeam + 1.
class EventSocketRoutesTest : public db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // When the session fixture itself failed, nothing more is stored.
    if (HasFatalFailure()) return;
    current_user::internal::ResetForTesting();
    current_user::testing::ProfileDocs docs;
    docs.team_id = kTeam;
    current_user::testing::StoreProfile(docs);
    // The profile is reset after it is stored, so the team_id the handlers compare against is the
    // one just written.
    current_user::ResetProfile();
    // The upsert is given no filter, so each event document is written as given: guid and team_id.
    for (const auto& [guid, team] : {std::pair{kOwnEvent, kTeam}, {kOtherTeamsEvent, kTeam + 1}}) {
      ASSERT_TRUE(db::Upsert("football_events", std::nullopt,
                             bsondoc::Document{{"guid", std::string(guid)}, {"team_id", team}})
                      .ok());
    }
  }
  void TearDown() override {
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    SessionTest::TearDown();
  }
  void SelectMode(const std::string& text) {
    ASSERT_TRUE(current_user::ClientSettingsService().SaveUserSettings(text).ok());
  }

  current_user::testing::RoomHubFollowsMode room_hub_;
};

// Every refusal of the TeamId check (missing, empty, another team, trailing letter, a lone sign, a
// number too large) is 401 before the event is read. "+12" passes the check and reaches the event
// lookup. A trailing slash matches no route, so the router answers 404 with kNotFoundText.
TEST_F(EventSocketRoutesTest, LanSocketRefusals) {
  SelectMode(kLanServerText);
  ServedRouter lan(NewLANRouter());
  const std::string own = std::string("/lan/ws/events/") + kOwnEvent;
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::string path;
    long want_status;
    std::string_view want_body;
  } kCases[] = {
      {"no TeamId", {}, own, 401, kDefaultUnauthorizedText},
      {"empty TeamId", {"TeamId;"}, own, 401, kDefaultUnauthorizedText},
      {"another team", {"TeamId: 13"}, own, 401, kDefaultUnauthorizedText},
      {"trailing letter", {"TeamId: 12a"}, own, 401, kDefaultUnauthorizedText},
      {"a sign alone", {"TeamId: +"}, own, 401, kDefaultUnauthorizedText},
      {"too large", {"TeamId: 99999999999999999999"}, own, 401, kDefaultUnauthorizedText},
      {"another team's event",
       {"TeamId: 12"},
       std::string("/lan/ws/events/") + kOtherTeamsEvent,
       404,
       "The requested event could not be found."},
      {"unknown event (plus sign accepted)",
       {"TeamId: +12"},
       "/lan/ws/events/no-such-event",
       404,
       "The requested event could not be found."},
      {"a path with a slash appended", {"TeamId: 12"}, own + "/", 404, kNotFoundText},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer answer = Get(lan.port(), c.path, c.headers);
    EXPECT_EQ(c.want_status, answer.status);
    // Each error answer's body is its text followed by one line feed.
    EXPECT_EQ(std::string(c.want_body) + "\n", answer.body);
  }

  ::testing::internal::CaptureStdout();
  // A request with no TeamId also prints "No team id passed" on standard output.
  EXPECT_EQ(401, Get(lan.port(), own).status);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("No team id passed\n"));

  // Outside "lanserver" mode the TeamId check refuses before the mode test.
  for (const char* text : {kLanClientText, R"({"modes":{"selected":"cloud"}})"}) {
    SCOPED_TRACE(text);
    SelectMode(text);
    // A valid "TeamId: 12" is still refused with 401 here, so the handler's 422 kNotInHostMode
    // answer is never reached in these modes.
    Answer answer = Get(lan.port(), own, {"TeamId: 12"});
    EXPECT_EQ(401, answer.status);
    EXPECT_EQ(std::string(kDefaultUnauthorizedText) + "\n", answer.body);
  }
}

// The desktop route has no session check. An unknown GUID reads as an event of team 0, so it gets
// the same 404 as another team's event.
TEST_F(EventSocketRoutesTest, DesktopSocketRefusals) {
  ServedRouter desktop(DesktopRoutes());
  const std::string own = std::string("/ws/events/") + kOwnEvent;

  SelectMode(kLanServerText);
  for (const std::string& path :
       {std::string("/ws/events/") + kOtherTeamsEvent, std::string("/ws/events/unknown")}) {
    SCOPED_TRACE(path);
    Answer answer = Get(desktop.port(), path);
    EXPECT_EQ(404, answer.status);
    EXPECT_EQ("The requested event could not be found.\n", answer.body);
  }

  SelectMode(R"({"modes":{"selected":"cloud"}})");
  ::testing::internal::CaptureStdout();
  // The cloud messenger's Connect fails before any upgrade: it is neither connected nor committed.
  // The handler therefore answers 500 kInternalErrorText, and the messenger's text appears on
  // stdout.
  Answer cloud = Get(desktop.port(), own);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr(std::string(messengers::kPubNubNotImplemented) + "\n"));
  EXPECT_EQ(500, cloud.status);
  EXPECT_EQ(std::string(kInternalErrorText) + "\n", cloud.body);

  // No LAN host stored: the relay cannot dial and says why in "Error".
  api::testing::DeployedCertificateDir deployed;
  SelectMode(kLanClientText);
  Answer relay = Get(desktop.port(), own);
  EXPECT_EQ(500, relay.status);
  // The relay's failure text travels in the answer's Error header, not its body.
  EXPECT_THAT(relay.error_header, HasSubstr("Could not connect to the remote socket at wss://:0"));
}

// In lanserver mode a LAN client (with a TeamId) and a desktop client (with no headers) joining
// the same event land in one room. Each direction is checked, with a wait of up to 10 seconds.
TEST_F(EventSocketRoutesTest, DesktopAndLanClientsShareTheHostsRoom) {
  SelectMode(kLanServerText);
  ServedRouter lan(NewLANRouter());
  ServedRouter desktop(DesktopRoutes());

  net::DialOptions team;
  team.headers.Set("TeamId", "12");
  auto lan_client = net::DialWebSocket(
      "ws://127.0.0.1:" + std::to_string(lan.port()) + "/lan/ws/events/" + kOwnEvent, team);
  ASSERT_TRUE(lan_client.ok()) << lan_client.status().message();
  auto desktop_client = net::DialWebSocket(
      "ws://127.0.0.1:" + std::to_string(desktop.port()) + "/ws/events/" + kOwnEvent, {});
  ASSERT_TRUE(desktop_client.ok()) << desktop_client.status().message();

  Inbox at_lan(**lan_client);
  Inbox at_desktop(**desktop_client);
  EXPECT_TRUE(at_desktop.Hears(**lan_client, "from the LAN client", std::chrono::seconds(10)));
  EXPECT_TRUE(at_lan.Hears(**desktop_client, "from the desktop client", std::chrono::seconds(10)));
}

// The desktop socket takes the desktop API's origin rule, as its HTTP routes
// and "/websocket" do: a page of the service's own under another loopback
// name, on one of the desktop ports, is no foreign page. The LAN socket
// takes only its own host and port.
TEST_F(EventSocketRoutesTest, EachEventSocketTakesItsOwnApisOriginRule) {
  SelectMode(kLanServerText);
  ServedRouter lan(NewLANRouter());
  ServedRouter desktop(DesktopRoutes());
  const struct {
    const char* name;
    uint16_t port;
    std::string path;
  } kSockets[] = {
      {"desktop socket", desktop.port(), std::string("/ws/events/") + kOwnEvent},
      {"LAN socket", lan.port(), std::string("/lan/ws/events/") + kOwnEvent},
  };
  const struct {
    std::string origin;  // "own": the socket's own host and port
    bool desktop_accepts;
    bool lan_accepts;
  } kCases[] = {
      {"", true, true},
      {"own", true, true},
      {"http://localhost:13060", true, false},
      {"http://127.0.0.1:13070", true, false},
      {"http://[::1]:13100", true, false},
      {"ws://LOCALHOST:13090", true, false},
      {"http://localhost:13061", false, false},
      {"http://evil.example:13060", false, false},
      {"http://evil.example", false, false},
      {"null", false, false},
  };
  for (const auto& socket : kSockets) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(socket.name) + " Origin: " + c.origin);
      net::DialOptions dial;
      // TeamId is set on every dial so that the LAN socket passes its check; the desktop route
      // does not read it.
      dial.headers.Set("TeamId", "12");
      const std::string base = "127.0.0.1:" + std::to_string(socket.port);
      if (!c.origin.empty())
        dial.headers.Set("Origin", c.origin == "own" ? "http://" + base : c.origin);
      auto conn = net::DialWebSocket("ws://" + base + socket.path, dial);
      // The socket is told apart by its port, picking that socket's column of the case table.
      const bool want = socket.port == desktop.port() ? c.desktop_accepts : c.lan_accepts;
      EXPECT_EQ(want, conn.ok()) << (conn.ok() ? "accepted" : conn.status().message());
      if (!conn.ok()) {
        // A refused upgrade reaches the dialer as an error whose message carries the HTTP status
        // 403.
        EXPECT_THAT(conn.status().message(), HasSubstr("(status 403)"));
      } else {
        (*conn)->Close();
      }
    }
  }
}

// With nth = 1 the first events read fails. The handler answers 422 and prints exactly its text
// once, since the whole captured stdout is compared. The second read succeeds, and calls() == 2
// shows that each request read the repository once.
TEST_F(EventSocketRoutesTest, AFailedEventReadIs422) {
  SelectMode(kLanServerText);
  const repos::db::EventsDb real;
  const struct {
    const char* name;
    std::function<std::unique_ptr<Router>(const RouteContext&)> routes;
    std::string prefix;
  } kSockets[] = {
      {"LAN socket", LanSocketRoute, "/lan/ws/events/"},
      {"desktop socket", [](const RouteContext& ctx) { return DesktopRoutes(ctx); }, "/ws/events/"},
  };
  for (const auto& socket : kSockets) {
    SCOPED_TRACE(socket.name);
    // Built anew for each socket, so each loop's first read is call 1 again.
    repos::testing::FailOnNthCall<repos::db::EventsRepository> events(real, {.nth = 1});
    // Only the events repository is replaced; every other member keeps its real default.
    ServedRouter served(socket.routes(RouteContext{.events = events}));
    ::testing::internal::CaptureStdout();
    Answer failed = Get(served.port(), socket.prefix + kOwnEvent, {"TeamId: 12"});
    EXPECT_EQ("The requested event could not be found.\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(422, failed.status);
    EXPECT_EQ("The requested event could not be found.\n", failed.body);
    // The read answers again: another team's event is found and refused.
    EXPECT_EQ(404, Get(served.port(), socket.prefix + kOtherTeamsEvent, {"TeamId: 12"}).status);
    EXPECT_EQ(2, events.calls());
  }
}

TEST_F(EventSocketRoutesTest, NoHostHeardListsNone) {
  ServedRouter desktop(DesktopRoutes());
  Answer answer = Get(desktop.port(), "/discover_hosts");
  EXPECT_EQ(200, answer.status);
  // With no host heard, the body is an empty JSON array with no trailing line feed.
  EXPECT_EQ("[]", answer.body);
}

}  // namespace
}  // namespace routes
