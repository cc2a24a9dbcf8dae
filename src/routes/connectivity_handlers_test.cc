// The desktop connectivity routes and the session check, over real HTTP
// against the real database, the real online status and device registry.
#include "routes/connectivity_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/testing/fake_peer.h"
#include "db/db.h"
#include "models/json_form.h"
#include "repos/api/devices/devices_api.h"
#include "repos/api/devices/testing/fail_on_nth_call.h"
#include "repos/api/online_status.h"
#include "routes/kit.h"
#include "routes/router.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"
#include "services/device_registry.h"
#include "utils/lan_address.h"

namespace routes {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::Get;
using ::testing::HasSubstr;
using testing::ServedRouter;

// Settings bodies for SelectMode. The two differ only in the selected mode, so the devices test
// can run the same steps for the host and the cloud mode.
constexpr char kLanServerText[] = R"({"modes":{"selected":"lanserver"}})";
constexpr char kCloudText[] = R"({"modes":{"selected":"cloud"}})";

// The routes of this module, in the desktop router's order.
std::unique_ptr<Router> ConnectivityRoutes(const RouteContext& ctx = {}) {
  // Each call builds a fresh router with every handler bound to the same ctx. The fixture uses a
  // default context; tests that inject a failing repository serve a second router built from their
  // own context.
  auto router = std::make_unique<Router>();
  router->Add({"GET"}, "/fakeOffline", Bind(ctx, FakeOfflineHandler::ToggleFakeOffline));
  router->Add({"GET"}, "/devices", Bind(ctx, DevicesHandler::Get));
  router->Add({"GET"}, "/connection_history", Bind(ctx, ConnectionHandler::Get));
  return router;
}

// With exceptions disabled, a malformed body parses to a discarded value instead of throwing. The
// test then fails on the next is_array or size assertion, with the body printed, rather than
// aborting.
json Parse(const std::string& body) { return json::parse(body, nullptr, false); }

class ConnectivityRoutesTest : public testing::SignedInTest {
 protected:
  ServedRouter desktop_{ConnectivityRoutes()};
};

TEST_F(ConnectivityRoutesTest, SessionRoutesNeedTheOneStoredSession) {
  const std::string email = std::string("X-User-Email: ") + kEmail;
  const std::string token = std::string("X-User-Token: ") + kToken;
  // Any absent or empty header gives the missing text. When both headers are present but match no
  // session, the answer is the invalid text; an e-mail differing only in letter case is such a
  // mismatch.
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::string_view want;
  } kCases[] = {
      {"no headers", {}, kMissingAuthenticationText},
      {"e-mail alone", {email}, kMissingAuthenticationText},
      {"token alone", {token}, kMissingAuthenticationText},
      {"empty e-mail", {"X-User-Email;", token}, kMissingAuthenticationText},
      {"another token", {email, "X-User-Token: other"}, kInvalidAuthenticationText},
      {"e-mail in another case",
       {"X-User-Email: Coach@example.com", token},
       kInvalidAuthenticationText},
  };
  // Only the two session routes are looped; "/fakeOffline" has no session check, so these cases
  // would not get 401 there.
  for (const char* path : {"/devices", "/connection_history"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      ::testing::internal::CaptureStdout();
      Answer answer = Get(desktop_.port(), path, c.headers);
      // The failure text is both printed to stdout and sent as the body, each ending in a line
      // feed, so both are checked per case.
      EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(std::string(c.want) + "\n"));
      EXPECT_EQ(401, answer.status);
      EXPECT_EQ(std::string(c.want) + "\n", answer.body);
    }
    // After every failing case, the real headers still get 200, so a rejected request leaves
    // nothing behind that blocks the next one.
    EXPECT_EQ(200, Get(desktop_.port(), path, SessionHeaders()).status) << path;
  }

  // Two sessions holding the same e-mail and token: neither counts.
  ASSERT_TRUE(
      db::Upsert("sessions", std::nullopt,
                 bsondoc::Document{{"email", std::string(kEmail)}, {"token", std::string(kToken)}})
          .ok());
  // The upsert with no id added a second session with the same e-mail and token. The check needs
  // exactly one match, so the headers that passed above are now rejected as invalid, not missing.
  Answer twice = Get(desktop_.port(), "/devices", SessionHeaders());
  EXPECT_EQ(401, twice.status);
  EXPECT_EQ(std::string(kInvalidAuthenticationText) + "\n", twice.body);
}

TEST_F(ConnectivityRoutesTest, ConnectionHistoryListsTheChecks) {
  Answer empty = Get(desktop_.port(), "/connection_history", SessionHeaders());
  EXPECT_EQ(200, empty.status);
  // With no checks recorded, the history is written as an empty array, not null.
  EXPECT_EQ("[]", empty.body) << "no check made yet";

  // A "lanserver" check without a LAN address is a failed check.
  SelectMode(kLanServerText);
  // Local address lookup is forced to fail, so the "lanserver" check fails without touching the
  // network. It records one entry with mode "Host", status_code 0 since no HTTP answer came, and
  // online false.
  utils::ScopedLocalIpForTesting no_address(
      [] { return apperrors::Result<std::string>(apperrors::Status::NotFound("no address")); });
  repos::api::OnlineStatus().TimedCheckIsOnline();
  // The history is read only after the online status's pending work is drained, so the check just
  // made is in it.
  repos::api::testing::DrainOnlineStatus();
  json history = Parse(Get(desktop_.port(), "/connection_history", SessionHeaders()).body);
  ASSERT_TRUE(history.is_array());
  ASSERT_EQ(1u, history.size());
  EXPECT_EQ("Host", history[0]["mode"]);
  EXPECT_EQ(0, history[0]["status_code"]);
  EXPECT_EQ(false, history[0]["online"]);
  EXPECT_TRUE(history[0]["created_at"].is_string());
}

// Worked sequence: turning the switch on reports failure 1, which leaves the status online.
// Turning it off reports nothing, so the count stays at 1. One more failure makes 2 in a row,
// which turns it offline.
TEST_F(ConnectivityRoutesTest, FakeOfflineTogglesAndReportsOneFailure) {
  SetOnline();
  Answer on = Get(desktop_.port(), "/fakeOffline");
  EXPECT_EQ(200, on.status);
  EXPECT_EQ(R"({"FakeOfflineMode":true})", on.body);
  repos::api::testing::DrainOnlineStatus();
  EXPECT_TRUE(repos::api::OnlineStatus().IsOnline()) << "one failure alone keeps it online";

  Answer off = Get(desktop_.port(), "/fakeOffline");
  EXPECT_EQ(200, off.status);
  EXPECT_EQ(R"({"FakeOfflineMode":false})", off.body);
  repos::api::testing::DrainOnlineStatus();
  EXPECT_TRUE(repos::api::OnlineStatus().IsOnline()) << "turning it off reports nothing";

  // The failure of turning it on still counts: one more makes two in a row.
  repos::api::OnlineStatus().UpdateOnlineStatus(false);
  repos::api::testing::DrainOnlineStatus();
  EXPECT_FALSE(repos::api::OnlineStatus().IsOnline());
}

TEST_F(ConnectivityRoutesTest, DevicesOfAHostOrCloudMachineComeFromItsRegistry) {
  for (const char* text : {kLanServerText, kCloudText}) {
    SCOPED_TRACE(text);
    SelectMode(text);
    // The registry is cleared for each mode so that only camera 30 and this machine's own entry
    // are listed, giving exactly two.
    services::Devices().Clear();
    models::Device camera;
    camera.camera_id = 30;
    camera.team_id = kTeam;
    camera.name = "vyn";
    const models::Device recorded = services::Devices().AddUpdate(camera);

    Answer answer = Get(desktop_.port(), "/devices", SessionHeaders());
    EXPECT_EQ(200, answer.status);
    // The body is checked for emptiness first, because back() on an empty string is undefined.
    ASSERT_FALSE(answer.body.empty());
    EXPECT_EQ('\n', answer.body.back());
    json devices = Parse(answer.body)["devices"];
    ASSERT_TRUE(devices.is_array()) << answer.body;
    ASSERT_EQ(2u, devices.size()) << answer.body;
    for (const json& d : devices) {
      if (d["camera_id"] == kCamera) {
        EXPECT_EQ("Lorvanta Host", d["name"]);
        // This machine's entry has no time until a reachability answer arrives, so it is sent as
        // null rather than a string.
        EXPECT_TRUE(d["connected_at"].is_null()) << "no reachability answer yet";
      } else {
        EXPECT_EQ(30, d["camera_id"]);
        // The registered device's time must equal the recorded value exactly, formatted as RFC
        // 3339, with no shift applied.
        EXPECT_EQ(models::FormatRfc3339(*recorded.connected_at), d["connected_at"]) << "unshifted";
      }
    }
  }
}

TEST_F(ConnectivityRoutesTest, NoModeListsNoDevices) {
  // No SelectMode here, so the device context returns an empty optional, which Wrap writes as
  // null.
  Answer answer = Get(desktop_.port(), "/devices", SessionHeaders());
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ("{\"devices\":null}\n", answer.body);
}

TEST_F(ConnectivityRoutesTest, ALanClientWhoseHostCannotBeAskedListsItselfAlone) {
  // An empty IP, port "0" and automatic finding turned off leave the client no host to ask. The
  // list falls back to this machine alone, in mode "Client" with a null time.
  SelectMode(R"({"modes":{"selected":"lanclient"},"serverIp":"","serverPort":"0",)"
             R"("findHostAutomatically":false})");
  Answer answer = Get(desktop_.port(), "/devices", SessionHeaders());
  EXPECT_EQ(200, answer.status);
  json devices = Parse(answer.body)["devices"];
  ASSERT_TRUE(devices.is_array()) << answer.body;
  ASSERT_EQ(1u, devices.size()) << answer.body;
  EXPECT_EQ(kCamera, devices[0]["camera_id"]);
  EXPECT_EQ("Client", devices[0]["mode"]);
  EXPECT_EQ(kTeam, devices[0]["team_id"]);
  EXPECT_TRUE(devices[0]["connected_at"].is_null());
}

TEST_F(ConnectivityRoutesTest, ALanClientListsItsHostsDevices) {
  ::api::testing::DeployedCertificateDir deployed;
  ::api::testing::PeerOptions tls;
  tls.tls = true;
  tls.cert_file = ::api::testing::TestDataPath("lan_cert.pem");
  tls.key_file = ::api::testing::TestDataPath("lan_key.pem");
  ::api::testing::FakePeer host(tls);
  // The fake host speaks TLS with the test certificate and answers every request with the same
  // two-device list.
  host.SetDefault(::api::testing::Answer{200, "", {}, R"({"devices":[
      {"camera_id":5,"name":"this machine","connected_at":"2017-08-30T19:20:00Z"},
      {"camera_id":8,"name":"vyn","connected_at":"2017-08-30T19:21:00Z"}]})"});
  SelectMode(R"({"modes":{"selected":"lanclient"},"serverIp":"127.0.0.1","serverPort":")" +
             std::to_string(host.port()) + R"(","findHostAutomatically":false})");
  SetOnline();

  const models::Time before = models::Time::Now();
  Answer answer = Get(desktop_.port(), "/devices", SessionHeaders());
  EXPECT_EQ(200, answer.status);
  json devices = Parse(answer.body)["devices"];
  ASSERT_TRUE(devices.is_array()) << answer.body;
  ASSERT_EQ(2u, devices.size()) << answer.body;
  EXPECT_EQ("vyn", devices[1]["name"]);
  EXPECT_EQ("2017-08-30T19:21:00Z", devices[1]["connected_at"]) << "the host's value";
  ASSERT_TRUE(devices[0]["connected_at"].is_string());
  auto own = models::ParseRfc3339(devices[0]["connected_at"].get<std::string>());
  ASSERT_TRUE(own.ok());
  // The lower bound is truncated to whole seconds, so a formatted time that drops fractions still
  // passes. This machine's entry replaces the host's time with the current one, while other
  // entries keep the host's value.
  EXPECT_FALSE(own->Before(models::Time::FromUnix(before.UnixSeconds(), 0)))
      << "this machine's entry carries the current time";
  // Exactly one request reaches the host, on "/lan/devices", and it carries the team number in the
  // TeamId header.
  ASSERT_EQ(1u, host.Requests().size());
  EXPECT_EQ("/lan/devices", host.Requests()[0].path);
  EXPECT_EQ(std::to_string(kTeam), host.Requests()[0].Header("TeamId"));
}

TEST_F(ConnectivityRoutesTest, AFailedSessionCountIsInvalidAuthentication) {
  const repos::db::SessionsDb real;
  // Only the first call of the sessions repository fails; later calls go to the real database.
  repos::testing::FailOnNthCall<repos::db::SessionsRepository> sessions(real, {.nth = 1});
  ServedRouter desktop(ConnectivityRoutes(RouteContext{.sessions = sessions}));

  EXPECT_EQ(401, Get(desktop.port(), "/devices").status);
  // Missing headers are rejected before any repository call, so the injected failure is still
  // waiting for the next request.
  EXPECT_EQ(0, sessions.calls()) << "a request without the headers reads no session";

  ::testing::internal::CaptureStdout();
  Answer failed = Get(desktop.port(), "/devices", SessionHeaders());
  EXPECT_EQ(std::string(kInvalidAuthenticationText) + "\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(401, failed.status);
  EXPECT_EQ(std::string(kInvalidAuthenticationText) + "\n", failed.body);
  // The second request with headers succeeds, which shows the failure was not cached. Two
  // repository calls in all, one per request with headers.
  EXPECT_EQ(200, Get(desktop.port(), "/devices", SessionHeaders()).status);
  EXPECT_EQ(2, sessions.calls());
}

TEST_F(ConnectivityRoutesTest, ALanClientAsksItsHostAgainOnTheNextRequest) {
  ::api::testing::DeployedCertificateDir deployed;
  ::api::testing::PeerOptions tls;
  tls.tls = true;
  tls.cert_file = ::api::testing::TestDataPath("lan_cert.pem");
  tls.key_file = ::api::testing::TestDataPath("lan_key.pem");
  ::api::testing::FakePeer host(tls);
  host.SetDefault(::api::testing::Answer{200, "", {}, R"({"devices":[
      {"camera_id":8,"name":"vyn","connected_at":"2017-08-30T19:21:00Z"}]})"});
  SelectMode(R"({"modes":{"selected":"lanclient"},"serverIp":"127.0.0.1","serverPort":")" +
             std::to_string(host.port()) + R"(","findHostAutomatically":false})");
  SetOnline();
  const repos::api::devices::DevicesApi real;
  repos::testing::FailOnNthCall<repos::api::devices::DevicesRepository> lan_devices(
      real, {.nth = 1, .error = apperrors::Status::Unavailable("connection refused")});
  ServedRouter desktop(ConnectivityRoutes(RouteContext{.lan_devices = lan_devices}));

  json alone = Parse(Get(desktop.port(), "/devices", SessionHeaders()).body)["devices"];
  ASSERT_TRUE(alone.is_array());
  // When the host cannot be asked, the answer is still 200, listing this machine alone.
  ASSERT_EQ(1u, alone.size()) << "the host could not be asked: this machine alone";
  EXPECT_EQ(kCamera, alone[0]["camera_id"]);
  EXPECT_TRUE(host.Requests().empty()) << "a refused call never reaches the host";

  json listed = Parse(Get(desktop.port(), "/devices", SessionHeaders()).body)["devices"];
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(1u, listed.size());
  // Nothing from the failed call is kept: the next request asks the host again and returns its
  // list.
  EXPECT_EQ("vyn", listed[0]["name"]) << "the host's list";
  EXPECT_EQ(1u, host.Requests().size());
  EXPECT_EQ(2, lan_devices.calls());
}

}  // namespace
}  // namespace routes
