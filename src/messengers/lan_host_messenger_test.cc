// The relay built from the client settings: the LAN host's address, the
// TeamId header and the deployed LAN certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/testing/fake_peer.h"
#include "concurrency/channel.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/db.h"
#include "db/testing/session_fixture.h"
#include "messengers/messengers.h"
#include "net/server.h"

namespace messengers {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Upper bound on every wait for a message from a server handler, so a test fails instead of
// hanging when nothing arrives.
constexpr milliseconds kBound{5000};

// Each test starts with a stored profile whose team id is 12. TearDown resets the same state so it
// does not carry into the next test.
class LanHostMessengerTest : public db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    current_user::internal::ResetForTesting();
    current_user::testing::ProfileDocs docs;
    docs.team_id = 12;
    current_user::testing::StoreProfile(docs);
    current_user::ResetProfile();
  }
  void TearDown() override {
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    SessionTest::TearDown();
  }
};

// Relays one desktop event socket through the relay to a LAN host that
// records the path and the TeamId header it was dialled with.
void RequestTheHostSees(std::string& seen_request) {
  // Kept alive for the whole function, because the relay needs the deployed certificate while it
  // dials the host.
  api::testing::DeployedCertificateDir deployed;
  // Capacity 4 with TrySend, so the host handler never blocks on a full channel.
  concurrency::Channel<std::string> seen(4);
  net::ServerOptions options;
  options.tls = true;
  options.cert_file = api::testing::TestDataPath("lan_cert.pem");
  options.key_file = api::testing::TestDataPath("lan_key.pem");
  // The host records what it was dialled with, then upgrades and closes at once. The test needs
  // only the handshake, not any traffic.
  auto host = net::Server::Listen(options, [&](net::ResponseWriter& w, net::Request& r) {
    seen.TrySend(r.path + " TeamId=" + r.headers.Get("TeamId"));
    auto conn = w.UpgradeWebSocket(r, {});
    if (conn.ok()) conn.value()->Close();
  });
  ASSERT_TRUE(host.ok());
  // Serve blocks, so it runs on its own thread and is joined only after Shutdown below.
  std::thread serving([&] { host.value()->Serve().IgnoreError(); });

  // Lanclient mode pointing at the fake host's real port, with automatic host finding off, so the
  // relay dials exactly this host.
  const std::string text =
      R"({"modes":{"selected":"lanclient"},"serverIp":"127.0.0.1","serverPort":")" +
      std::to_string(host.value()->port()) +
      R"(","hostGuid":"h","hostName":"H","findHostAutomatically":false})";
  ASSERT_TRUE(current_user::ClientSettingsService().SaveUserSettings(text).ok());

  net::ServerOptions desktop_options;
  auto desktop = net::Server::Listen(desktop_options, [&](net::ResponseWriter& w, net::Request& r) {
    // A new messenger per request. A 500 is written only when the connect failed and nothing has
    // been sent yet.
    ConnectResult result = NewLanHostProxyMessenger()->Connect("event-9", w, r);
    if (!result.connected && !w.committed()) net::Error(w, result.error.message(), 500);
  });
  ASSERT_TRUE(desktop.ok());
  std::thread desktop_serving([&] { desktop.value()->Serve().IgnoreError(); });

  auto conn = net::DialWebSocket(
      "ws://127.0.0.1:" + std::to_string(desktop.value()->port()) + "/ws/events/event-9", {});
  EXPECT_TRUE(conn.ok()) << conn.status().message();
  // value_or("") turns a missing message into an empty string, so the EXPECT_EQ fails with a
  // readable value rather than blocking.
  seen_request = seen.ReceiveFor(kBound).value_or("");

  // Each server is shut down before its serving thread is joined; otherwise join would wait on
  // Serve forever.
  desktop.value()->Shutdown();
  desktop_serving.join();
  host.value()->Shutdown();
  serving.join();
}

TEST_F(LanHostMessengerTest, DialsTheStoredHostWithTeamIdAndTheDeployedCertificate) {
  std::string seen;
  RequestTheHostSees(seen);
  // The host sees the client's path with /lan in front of it, and TeamId taken from the fixture's
  // profile.
  EXPECT_EQ(seen, "/lan/ws/events/event-9 TeamId=12");
}

TEST_F(LanHostMessengerTest, WithNobodySignedInTheTeamIdIsZero) {
  // Deleting every session and resetting the profile leaves nobody signed in, so the relay sends
  // TeamId 0.
  ASSERT_TRUE(db::DeleteAll("sessions", bsondoc::Document{}).ok());
  current_user::internal::ResetForTesting();
  current_user::ResetProfile();
  std::string seen;
  RequestTheHostSees(seen);
  EXPECT_EQ(seen, "/lan/ws/events/event-9 TeamId=0");
}

TEST_F(LanHostMessengerTest, WithoutStoredHostEveryConnectFails) {
  api::testing::DeployedCertificateDir deployed;
  net::ServerOptions desktop_options;
  concurrency::Channel<std::string> errors(4);
  auto desktop = net::Server::Listen(desktop_options, [&](net::ResponseWriter& w, net::Request& r) {
    ConnectResult result = NewLanHostProxyMessenger()->Connect("event-9", w, r);
    errors.TrySend(result.error.message());
    if (!w.committed()) net::Error(w, result.error.message(), 500);
  });
  ASSERT_TRUE(desktop.ok());
  std::thread desktop_serving([&] { desktop.value()->Serve().IgnoreError(); });
  auto conn = net::DialWebSocket(
      "ws://127.0.0.1:" + std::to_string(desktop.value()->port()) + "/ws/events/event-9", {});
  // The dial must fail, because the handler answers with 500 instead of upgrading.
  EXPECT_FALSE(conn.ok());
  auto error = errors.ReceiveFor(kBound);
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(
      *error,
      HasSubstr("Could not connect to the remote socket at wss://:0/lan/ws/events/event-9"));
  desktop.value()->Shutdown();
  desktop_serving.join();
}

}  // namespace
}  // namespace messengers
