/*
 * Checks the frames that the status broadcasts put on the push channel, as read by one desktop
 * client connected in SetUp, against exact JSON built by Frame. Wi-Fi status comes from a script
 * in a temporary script folder. The LAN client case sets modes through the client settings
 * service. The local-IP case accepts either outcome of the machine's own address lookup.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "current_user/client_settings.h"
#include "repos/socket/testing/push_channel_fixture.h"
#include "services/timed_functions.h"
#include "system_status/common/testing/script_dir.h"
#include "utils/lan_address.h"

namespace services {
namespace {

using repos::socket::testing::DesktopClient;
using repos::socket::testing::PushChannelServer;

// Builds the whole frame text, so tests compare field order and spacing exactly; for example,
// Frame("wifi", "null", true) gives
// {"event":"wifi","data":{"Info":null,"Message":"","Partial":false,"Error":true}}.
std::string Frame(const std::string& event, const std::string& info, bool error) {
  return R"({"event":")" + event + R"(","data":{"Info":)" + info +
         R"(,"Message":"","Partial":false,"Error":)" + (error ? "true" : "false") + "}}";
}

class StatusBroadcastsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = DesktopClient::Connect(server_.port());
    ASSERT_NE(nullptr, client_);
    // Waits until the server reports one client, so no broadcast goes out before it can be
    // received.
    ASSERT_TRUE(server_.WaitForLastCount(1));
  }
  std::string Next() {
    auto f = client_->Read();
    // A missing frame yields text that no expectation matches, so the test fails instead of
    // dereferencing null.
    return f ? f->text : "(no frame)";
  }

  PushChannelServer server_;
  std::unique_ptr<DesktopClient> client_;
};

TEST_F(StatusBroadcastsTest, WifiCarriesTheTrimmedNameOrTheErrorFlag) {
  system_status::common::testing::ScriptDir scripts;
  // The frame must carry the name with the surrounding spaces and tab removed.
  scripts.Write("wifi.sh", R"(printf '%s' '{"name": "  Field Net \t"}')");
  BroadcastWifi();
  EXPECT_EQ(Frame("wifi", R"({"name":"Field Net"})", false), Next());
  scripts.Write("wifi.sh", "exit 1\n");
  BroadcastWifi();
  EXPECT_EQ(Frame("wifi", "null", true), Next());
}

TEST_F(StatusBroadcastsTest, FeaturesWithoutAnAnswerAreAllZero) {
  BroadcastFeatures();
  EXPECT_EQ(Frame("features", R"({"feature_mask":0,"event_guid":"","event_name":""})", false),
            Next());
}

TEST_F(StatusBroadcastsTest, LanClientSettingsOnlyInLanClientModeWithAKnownHost) {
  current_user::ClientSettingsService settings;
  struct Case {
    const char* text;
    bool sent;
  };
  const Case cases[] = {
      {R"({"modes":{"selected":"lanserver"},"serverIp":"192.168.88.5","serverPort":"1306"})",
       false},
      {R"({"modes":{"selected":"cloud"},"serverIp":"192.168.88.5","serverPort":"1306"})", false},
      {R"({"modes":{"selected":"lanclient"}})", false},
      {R"({"modes":{"selected":"lanclient"},"serverIp":"192.168.88.5","serverPort":"1306",)"
       R"("hostGuid":"h-1","hostName":"bench"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    settings.SetServerMode(c.text);
    BroadcastRemoteIp();
    BroadcastFeatures();  // a marker: whatever came before it was sent first
    if (c.sent) {
      EXPECT_EQ(Frame("lanClientSettings",
                      R"({"server_ip":"192.168.88.5","server_port":1306,"host_guid":"h-1",)"
                      R"("host_name":"bench"})",
                      false),
                Next());
    }
    // Each case must end with the features frame next, so nothing else was sent in its place.
    EXPECT_EQ(0u, Next().find(R"({"event":"features")"));
  }
  // Leaves the mode at cloud, so later tests do not start in lanclient.
  settings.SetMode(current_user::ApplicationMode::kCloud);
}

TEST_F(StatusBroadcastsTest, LocalIpNamesTheLanAddressAndPortOrSetsTheErrorFlag) {
  config::SetLanServerPort(1307);
  BroadcastLocalIp();
  const std::string frame = Next();
  // Whether this machine is on the team's LAN is not the test's to decide.
  auto ip = utils::GetLocalIp();
  if (!ip.ok()) {
    EXPECT_EQ(Frame("localIp", "null", true), frame);
  } else {
    EXPECT_NE(std::string::npos,
              frame.find(R"(","localIp":")" + *ip + R"(","localPort":1307},"Message":"")"))
        << frame;
    // rfind starting at 0 can only match at position 0, so this checks that the frame begins with
    // the hostName field.
    EXPECT_EQ(0u, frame.rfind(R"({"event":"localIp","data":{"Info":{"hostName":")", 0)) << frame;
  }
}

}  // namespace
}  // namespace services
