// The client settings, cloud settings and system-status routes of the
// desktop router over real HTTP against the real database, the process's
// mode and probe scripts in a temporary working directory.
#include "routes/settings_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contexts/user_settings/user_settings.h"
#include "current_user/client_settings.h"
#include "repos/db/reference_db.h"
#include "routes/answers.h"
#include "routes/routers.h"
#include "routes/status_handlers.h"
#include "routes/testing/served_router.h"
#include "routes/testing/signed_in_fixture.h"
#include "system_status/common/testing/script_dir.h"

namespace routes {
namespace {

using current_user::ApplicationMode;
using current_user::ClientSettingsService;
using testing::Answer;
using ::testing::HasSubstr;
using testing::Send;
using testing::ServedRouter;

// A 500 from these routes has kInternalErrorText followed by a newline as its whole body, so every
// refusal is compared against this line.
const std::string kInternalErrorLine = std::string(kInternalErrorText) + "\n";

class SettingsRoutesTest : public testing::SignedInTest {
 protected:
  // The answer and what was printed on standard output meanwhile.
  Answer DoPrinting(std::string* printed, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    ::testing::internal::CaptureStdout();
    // The capture spans the whole request, so whatever the in-process server prints to stdout
    // while handling it is caught.
    Answer answer = Send(desktop_.port(), method, path, body);
    *printed = ::testing::internal::GetCapturedStdout();
    return answer;
  }

  // Building the desktop router here also sets up the push hub and starts its tasks for each test.
  ServedRouter desktop_{NewDesktopRouter()};
};

TEST_F(SettingsRoutesTest, UserSettingsAreTheStoredTextAndSwitchTheMode) {
  const Answer none = Send(desktop_.port(), "GET", "/user_settings", "");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{}") << "the team has none yet";

  // Stored and served as sent, spacing and unknown keys included.
  const std::string text = R"({ "modes": {"selected": "lanserver"},  "zoom": [1, 2] })";
  const Answer saved = Send(desktop_.port(), "POST", "/user_settings", text);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "");
  EXPECT_EQ(Send(desktop_.port(), "GET", "/user_settings", "").body, text);
  // Saving a text whose modes.selected is "lanserver" switched the process's mode, which is read
  // back through the service rather than through a route.
  EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kLanServer);

  const struct {
    const char* name;
    std::string body;
    std::string printed;
  } kRefusals[] = {
      {"not JSON", R"({"modes": {"selected": "cloud")", "The settings were improperly formed."},
      {"no mode", R"({"zoom": 3})", "The settings did not contain an app mode value."},
      {"empty", "", "The settings were improperly formed."},
  };
  // Each refusal is a 500 whose reason appears only in the printed output. It leaves both the
  // stored text and the mode from the earlier save in place, and the empty body counts as
  // improperly formed.
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    std::string printed;
    const Answer refused = DoPrinting(&printed, "POST", "/user_settings", c.body);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, kInternalErrorLine);
    EXPECT_THAT(printed, HasSubstr(c.printed));
    EXPECT_EQ(Send(desktop_.port(), "GET", "/user_settings", "").body, text);
    EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kLanServer);
  }
}

TEST_F(SettingsRoutesTest, CloudSettingsAreTheDefaultsUntilAnOnlineSignInStoredThem) {
  const Answer defaults = Send(desktop_.port(), "GET", "/cloud_settings", "");
  EXPECT_EQ(defaults.status, 200);
  // With nothing stored, the defaults are empty strings, false, and 1000 plays per event.
  EXPECT_EQ(defaults.body, R"({"googleAnalytics":"","playbackCdnUrl":"","recordTodayOnly":false,)"
                           R"("maxPlaysPerEvent":1000})");

  models::SessionSettings stored;
  stored.google_analytics = "UA-1";
  stored.playback_cdn_url = "https://cdn.example";
  stored.record_today_only = true;
  stored.max_plays_per_event = 250;
  // Written straight into the reference database, as an online sign-in would store it, to show
  // that the route reads the store again on the next request.
  ASSERT_TRUE(repos::db::DefaultReferenceDb().InsertCloudSettings(stored).ok());
  const Answer after = Send(desktop_.port(), "GET", "/cloud_settings", "");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, R"({"googleAnalytics":"UA-1","playbackCdnUrl":"https://cdn.example",)"
                        R"("recordTodayOnly":true,"maxPlaysPerEvent":250})");
}

TEST_F(SettingsRoutesTest, SystemStatusRoutesForwardTheProbes) {
  system_status::common::testing::ScriptDir scripts;
  // The probes' output is reshaped, not copied. Firewall's enabled becomes a list with one entry
  // named "Global". Network's "active" status becomes adapter_enabled and adapter_connected true,
  // with the missing fields filled in. Wifi's name is trimmed. "Intel Core i7" and "3GHz" become
  // "i7 @ 3GHz". A non-boolean enabled gives a 500.
  const struct {
    const char* path;
    const char* script;
    std::string prints;  // "" writes no script
    long want_status;
    std::string want;  // the answer, or what is printed for a 500
  } kCases[] = {
      {"/system_status/firewall", "firewall.sh", R"({"enabled": true})", 200,
       R"([{"name":"Global","enabled":true}])"},
      {"/system_status/network", "network.sh",
       R"([{"adapter_name": "eth0", "adapter_status": "active", "ip_address": "192.168.88.7",)"
       R"( "subnet_mask": "255.255.255.0"}])",
       200,
       R"([{"adapter_name":"eth0","adapter_enabled":true,"adapter_connected":true,)"
       R"("service_name":"","dns_domain":"","ip_address":"192.168.88.7",)"
       R"("subnet_mask":"255.255.255.0","default_gateway":"","dns_server":"",)"
       R"("dhcp_enabled":false}])"},
      {"/system_status/wifi", "wifi.sh", R"({"name": " Sideline 5G "})", 200,
       R"({"name":"Sideline 5G"})"},
      {"/system_status/system", "system.sh",
       R"({"os": "Debian 12", "name": "coach-1", "cpu": "Intel Core i7", "speed": "3GHz",)"
       R"( "ram": "8 GB"})",
       200, R"({"os":"Debian 12","name":"coach-1","cpu":"i7 @ 3GHz","ram":"8 GB"})"},
      {"/system_status/firewall", "firewall.sh", R"({"enabled": "yes"})", 500, ""},
      {"/system_status/wifi", "wifi.sh", "", 500, ""},
      // Never probed, whatever scripts there are.
      {"/system_status/antivirus", "antivirus.sh", R"({"enabled": true})", 500,
       "Not implemented on this arch"},
      {"/system_status/power", "power.sh", R"({"enabled": true})", 500,
       "Not implemented on this arch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.prints);
    // Each case removes its script first, so the second wifi case, which writes none, finds no
    // wifi.sh left by the first and fails for the missing script.
    std::filesystem::remove(scripts.root() / system_status::common::scriptsPath / c.script);
    // printf '%s' prints the JSON exactly as given, with no trailing newline.
    if (!c.prints.empty()) scripts.Write(c.script, "printf '%s' '" + c.prints + "'\n");
    std::string printed;
    const Answer answer = DoPrinting(&printed, "GET", c.path);
    EXPECT_EQ(answer.status, c.want_status);
    if (c.want_status == 200) {
      EXPECT_EQ(answer.body, c.want);
    } else {
      EXPECT_EQ(answer.body, kInternalErrorLine);
      EXPECT_THAT(printed, HasSubstr(c.want));
      // The probe's own error is printed even though the body is only the generic line. Antivirus
      // and power print the same refusal whether or not a script exists.
      EXPECT_FALSE(printed.empty()) << "the probe's error is printed";
    }
  }
}

}  // namespace
}  // namespace routes
