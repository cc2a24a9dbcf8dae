// Saving the client settings text: the checks, the resets a change of mode
// or LAN host makes, and the text stored unchanged, against the real
// database and the process-wide mode, registry and online status.
#include "contexts/user_settings/user_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contexts/testing/cloud_fixture.h"
#include "contexts/testing/recording_background.h"
#include "current_user/client_settings.h"
#include "models/devices.h"
#include "repos/api/online_status.h"
#include "services/device_registry.h"

namespace contexts::user_settings {
namespace {

using current_user::ApplicationMode;
using current_user::ClientSettingsService;

// Registered at static initialisation, before any test runs.
const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new contexts::testing::CloudEnvironment);

// `port` is inserted as raw JSON, so "\"1306\"" becomes a string and "1307" becomes a number.
std::string Settings(const std::string& mode, const std::string& ip = "10.0.0.5",
                     const std::string& port = "\"1306\"") {
  return R"({"modes":{"selected":")" + mode + R"("},"serverIp":")" + ip + R"(","serverPort":)" +
         port + R"(,"hostGuid":"h","advancedCapture":true})";
}

class UserSettingsTest : public contexts::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    StoreSignedInCoach();
    // Tests start from an empty registry, so registry checks see only the device that Start adds.
    services::Devices().Clear();
  }
  void TearDown() override {
    services::Devices().Clear();
    CloudTest::TearDown();
  }
  // Starts from `text` stored and applied, with one registry entry and one
  // connection history entry.
  void Start(const std::string& text) {
    // Saved through the settings service, not the use case, so no background call is made.
    ASSERT_TRUE(ClientSettingsService().SaveUserSettings(text).ok());
    models::Device device;
    device.camera_id = 9;
    device.team_id = kTeam;
    services::Devices().AddUpdate(device);
    // The draining call lets the online check record its connection history entry before the save
    // under test clears it.
    repos::api::OnlineStatus().TimedCheckIsOnline();
    repos::api::testing::DrainOnlineStatus();
    // Drops anything recorded during set-up, so the cases see only the save's own calls.
    background_.Take();
  }
  bool RegistryHolds(int64_t camera_id) {
    for (const auto& d : services::Devices().Get({})) {
      if (d.camera_id == camera_id) return true;
    }
    return false;
  }
  // "?" stands for a read failure, and no posted text is equal to it.
  std::string Stored() { return ClientSettingsService().GetLastUserSettings().value_or("?"); }

  contexts::testing::RecordingBackground background_;
};

TEST_F(UserSettingsTest, AChangeOfModeOrHostResetsWhatItMust) {
  struct Case {
    const char* name;
    std::string before;
    std::string posted;
    bool reset;
    bool registry_emptied;
    ApplicationMode mode_after;
  };
  // "Host" is a mode with no name: it differs from "cloud", so it resets and empties the registry,
  // yet it applies as kCloud.
  const Case cases[] = {
      {"the same lanclient text", Settings("lanclient"), Settings("lanclient"), false, false,
       ApplicationMode::kLanClient},
      {"lanclient with a new server ip", Settings("lanclient"), Settings("lanclient", "10.0.0.6"),
       true, false, ApplicationMode::kLanClient},
      {"lanclient with a new port", Settings("lanclient"),
       Settings("lanclient", "10.0.0.5", "\"1307\""), true, false, ApplicationMode::kLanClient},
      {"a new port sent as a number", Settings("lanclient"),
       Settings("lanclient", "10.0.0.5", "1307"), false, false, ApplicationMode::kLanClient},
      {"cloud kept with another host", Settings("cloud"), Settings("cloud", "10.9.9.9"), false,
       false, ApplicationMode::kCloud},
      {"cloud to lanserver", Settings("cloud"), Settings("lanserver"), true, true,
       ApplicationMode::kLanServer},
      {"a mode of no name", Settings("cloud"), Settings("Host"), true, true,
       ApplicationMode::kCloud},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.before);
    ASSERT_TRUE(SaveUserSettings(c.posted, background_).ok());
    const std::vector<std::string> calls = background_.Take();
    // The only recorded call is ClearUploadQueue, because the cursor resets do not go through the
    // background.
    EXPECT_EQ(calls,
              c.reset ? std::vector<std::string>{"ClearUploadQueue"} : std::vector<std::string>{});
    EXPECT_EQ(RegistryHolds(9), !c.registry_emptied);
    // The save hands the clear to the online-status listener: read the
    // history once the listener has taken it.
    repos::api::testing::DrainOnlineStatus();
    EXPECT_TRUE(repos::api::OnlineStatus().ConnectionHistory().empty())
        << "every save empties the connection history";
    EXPECT_EQ(ClientSettingsService().GetMode(), c.mode_after);
    EXPECT_EQ(Stored(), c.posted) << "stored unchanged";
  }
}

TEST_F(UserSettingsTest, ARefusedTextChangesNothing) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"not json", kImproperlyFormedText},
      {"[1,2]", kImproperlyFormedText},
      {R"({"serverIp":"10.0.0.5"})", kNoAppModeText},
      {R"({"modes":{"selected":""}})", kNoAppModeText},
      {R"({"modes":{"selected":3}})", kNoAppModeText},
  };
  Start(Settings("lanclient"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SaveUserSettings(c.text, background_).message(), c.want);
    // The parse runs before any reset, so nothing is called, cleared or stored.
    EXPECT_TRUE(background_.Take().empty());
    EXPECT_TRUE(RegistryHolds(9));
    EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kLanClient);
    EXPECT_EQ(Stored(), Settings("lanclient"));
  }
}

}  // namespace
}  // namespace contexts::user_settings
