/*
 * Tests the host table with no listener running. SetUp stores a profile with team 12 and sets
 * ENV_HOSTGUID to "self-guid", which the tests treat as this machine's GUID. It builds a table
 * whose clock is the test-controlled now_ and whose replacement hook records the stored host GUID
 * at each call. Each test chooses client settings with UseSettings and an online state with
 * SetOnline, feeds datagrams through Hear, then checks the listing or the stored LAN host. Moving
 * now_ by hand makes expiry and the offline-switch threshold exact.
 */
#include "discovery/host_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"
#include "repos/api/online_status.h"

namespace discovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Lanclient mode with the automatic choice on, and host-H stored at the same address, port and
// name that kHostH announces.
constexpr char kLanClientAuto[] =
    R"({"modes":{"selected":"lanclient"},"serverIp":"192.168.88.7","serverPort":"1307",)"
    R"("hostGuid":"host-H","hostName":"H PC","findHostAutomatically":true})";
// Automatic choice on but no stored host GUID, so the first valid host heard is taken.
constexpr char kLanClientAutoNoHost[] =
    R"({"modes":{"selected":"lanclient"},"serverIp":"","serverPort":"0",)"
    R"("hostGuid":"","hostName":"","findHostAutomatically":true})";
// The same stored host as kLanClientAuto but in lanserver mode, where the automatic choice does
// not run.
constexpr char kLanServer[] =
    R"({"modes":{"selected":"lanserver"},"serverIp":"192.168.88.7","serverPort":"1307",)"
    R"("hostGuid":"host-H","hostName":"H PC","findHostAutomatically":true})";

// kHostH matches the stored host above and carries the profile's team 12; kHostK is another host
// with team 0, which passes for any team.
const DiscoveryMessage kHostH{"192.168.88.7", 1307, "H PC", "host-H", 12};
const DiscoveryMessage kHostK{"192.168.88.9", 1309, "K PC", "host-K", 0};

class HostManagerTest : public db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Settings state is reset here and again in TearDown, so each test starts from its own
    // settings.
    current_user::internal::ResetForTesting();
    current_user::testing::ProfileDocs docs;
    docs.team_id = 12;
    current_user::testing::StoreProfile(docs);
    current_user::ResetProfile();
    ::setenv("ENV_HOSTGUID", "self-guid", 1);
    // A no-op push sender, so online-status changes are sent nowhere during the test.
    repos::api::SetOnlinePushSender([](bool) {});
    repos::api::InitOnlineStatusManager();
    repos::api::testing::ResetOnlineStatus();
    now_ = std::chrono::system_clock::now();
    HostManagerOptions options;
    // No listener is started; Hear calls DidReceiveDiscoveryMessage directly.
    options.start_listener = false;
    options.now = [this] { return now_; };
    // Runs before SwitchTo saves the new host, so each entry names the host being replaced.
    options.on_host_replaced = [this] { replaced_while_storing_.push_back(StoredHost()); };
    table_ = NewHostManager(options);
  }
  void TearDown() override {
    // The table is destroyed first, which runs its Teardown, before the services it uses are
    // reset.
    table_.reset();
    repos::api::testing::ResetOnlineStatus();
    repos::api::SetOnlinePushSender(nullptr);
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    SessionTest::TearDown();
  }

  void UseSettings(const char* text) {
    ASSERT_TRUE(current_user::ClientSettingsService().SaveUserSettings(text).ok());
  }
  // Resets to offline, then marks online if asked, and drains before returning so the next message
  // sees the new state.
  void SetOnline(bool online) {
    repos::api::testing::ResetOnlineStatus();
    if (online) repos::api::OnlineStatus().UpdateOnlineStatus(true);
    repos::api::testing::DrainOnlineStatus();
  }
  std::vector<std::string> ListedGuids() {
    std::vector<std::string> guids;
    for (const HostRecord& r : table_->GetAllHosts()) guids.push_back(r.host_guid);
    // GetAllHosts returns no fixed order, so the GUIDs are sorted before comparing.
    std::sort(guids.begin(), guids.end());
    return guids;
  }
  std::string StoredHost() {
    return current_user::ClientSettingsService().GetLanClientSettings().host_guid;
  }
  void Hear(const DiscoveryMessage& m) {
    table_->DidReceiveDiscoveryMessage(m);
    // Drains after each message so the status clears triggered by a follow or a switch are applied
    // before the next assertion.
    repos::api::testing::DrainOnlineStatus();
  }

  std::chrono::system_clock::time_point now_;
  std::unique_ptr<HostManager> table_;
  // The stored host at each call of the replacement hook.
  std::vector<std::string> replaced_while_storing_;
};

TEST_F(HostManagerTest, KeepsOnlyHostsThatCount) {
  struct Case {
    const char* what;
    DiscoveryMessage message;
    bool listed;
  };
  // Each case is heard in turn. The padded case is listed under its trimmed GUID, and " SELF-GUID"
  // is rejected because the check trims and ignores case.
  const Case cases[] = {
      {"team 0", {"192.168.88.2", 1306, "a", "g-team0", 0}, true},
      {"this team, padded texts", {" 192.168.88.3 ", 1306, " b ", " g-team12 ", 12}, true},
      {"another team", {"192.168.88.4", 1306, "c", "g-team13", 13}, false},
      {"this machine", {"192.168.88.5", 1306, "d", "self-guid", 0}, false},
      {"this machine, other case", {"192.168.88.6", 1306, "e", " SELF-GUID", 0}, false},
      {"no name", {"192.168.88.7", 1306, "  ", "g-noname", 0}, false},
      {"no address", {"", 1306, "f", "g-noaddr", 0}, false},
      {"port 0", {"192.168.88.8", 0, "g", "g-port0", 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hear(c.message);
    const auto guids = ListedGuids();
    // Looks up the trimmed GUID, since the listing holds trimmed records.
    const bool listed = std::find(guids.begin(), guids.end(),
                                  NewHostRecord(c.message, now_).host_guid) != guids.end();
    EXPECT_EQ(listed, c.listed);
  }
  // After all cases, only the two valid hosts remain.
  const std::vector<std::string> want = {"g-team0", "g-team12"};
  EXPECT_EQ(ListedGuids(), want);
  auto hosts = table_->GetAllHosts();
  auto padded = std::find_if(hosts.begin(), hosts.end(),
                             [](const HostRecord& r) { return r.host_guid == "g-team12"; });
  ASSERT_NE(padded, hosts.end());
  EXPECT_EQ(padded->ip_address, "192.168.88.3");
  EXPECT_EQ(padded->host_name, "b");
}

// K is heard at t and H at t+10 s. At t+16 s K is exactly 16000 ms old and stays; 1 ms later
// GetAllHosts erases it. Hearing K again puts a fresh record back.
TEST_F(HostManagerTest, HostsExpireAfterSixteenSeconds) {
  Hear(kHostK);
  now_ += seconds(10);
  Hear(kHostH);
  now_ += seconds(6);  // K heard exactly 16 s ago: still counts
  EXPECT_EQ(ListedGuids(), (std::vector<std::string>{"host-H", "host-K"}));
  now_ += milliseconds(1);
  EXPECT_EQ(ListedGuids(), std::vector<std::string>{"host-H"});
  Hear(kHostK);  // heard again: back in the list
  EXPECT_EQ(ListedGuids(), (std::vector<std::string>{"host-H", "host-K"}));
}

TEST_F(HostManagerTest, StoredHostFollowsItsAnnouncements) {
  UseSettings(kLanClientAuto);
  // Online, so the automatic choice returns early, and only the stored host's moved announcement
  // changes the settings.
  SetOnline(true);
  DiscoveryMessage moved = kHostH;
  moved.ip_address = "192.168.88.70";
  moved.port = 1310;
  moved.host_name = "H PC renamed";
  Hear(moved);
  const auto settings = current_user::ClientSettingsService().GetLanClientSettings();
  EXPECT_EQ(settings,
            (current_user::LanClientSettings{"192.168.88.70", 1310, "host-H", "H PC renamed"}));
  // Following the stored host to its new address clears the connection history.
  EXPECT_EQ(repos::api::OnlineStatus().ConnectionHistory().size(), 0u);
}

TEST_F(HostManagerTest, OutsideLanClientModeTheStoredHostStays) {
  // In lanserver mode the saved address does not change, yet both hosts are still listed.
  UseSettings(kLanServer);
  DiscoveryMessage moved = kHostH;
  moved.ip_address = "192.168.88.70";
  Hear(moved);
  Hear(kHostK);
  const auto settings = current_user::ClientSettingsService().GetLanClientSettings();
  EXPECT_NE(settings.server_ip, "192.168.88.70");
  EXPECT_EQ(ListedGuids(), (std::vector<std::string>{"host-H", "host-K"}));
}

// With no stored host, kHostK is saved at once even while online, and the hook is not called
// because nothing is replaced.
TEST_F(HostManagerTest, TakesTheFirstHostWhenNoneIsStored) {
  UseSettings(kLanClientAutoNoHost);
  SetOnline(true);
  Hear(kHostK);
  EXPECT_EQ(current_user::ClientSettingsService().GetLanClientSettings(),
            (current_user::LanClientSettings{"192.168.88.9", 1309, "host-K", "K PC"}));
  Hear(kHostH);  // a stored host now: no further switch while online
  EXPECT_EQ(StoredHost(), "host-K");
  EXPECT_TRUE(replaced_while_storing_.empty()) << "no host was replaced";
}

// Timeline: K at t0 starts the clock. At t0+3 s, H (the stored host) returns before the clock is
// read, and K waits at 3 s. At t0+5 s, K switches since 5000 >= 5000 ms. Afterwards K is stored,
// and H heard offline starts a fresh clock, so the hook count stays at one.
TEST_F(HostManagerTest, SwitchesAfterFiveSecondsOffline) {
  UseSettings(kLanClientAuto);
  SetOnline(false);
  Hear(kHostK);  // starts the clock
  EXPECT_EQ(StoredHost(), "host-H");
  now_ += seconds(3);
  Hear(kHostH);  // the stored host neither switches nor resets the clock
  Hear(kHostK);
  EXPECT_EQ(StoredHost(), "host-H");
  EXPECT_TRUE(replaced_while_storing_.empty());
  now_ += seconds(2);  // 5.0 s since K was first heard offline
  Hear(kHostK);
  EXPECT_EQ(current_user::ClientSettingsService().GetLanClientSettings(),
            (current_user::LanClientSettings{"192.168.88.9", 1309, "host-K", "K PC"}));
  // Told once, while the old host was still the stored one.
  EXPECT_EQ(replaced_while_storing_, std::vector<std::string>{"host-H"});
  Hear(kHostK);
  Hear(kHostH);
  EXPECT_EQ(replaced_while_storing_.size(), 1u);
}

// Timeline: K heard offline at t0 starts the clock, and H heard online at t0+2 s clears it. K
// offline at t0+6 s starts it again, so at t0+10 s only 4 s have passed, and at t0+11 s the 5 s
// threshold switches to K.
TEST_F(HostManagerTest, ComingOnlineRestartsTheClock) {
  UseSettings(kLanClientAuto);
  SetOnline(false);
  Hear(kHostK);  // clock starts at t0
  now_ += seconds(2);
  SetOnline(true);
  Hear(kHostH);  // any announcement while online clears the clock
  SetOnline(false);
  now_ += seconds(4);  // t0 + 6 s: would have switched without the reset
  Hear(kHostK);        // clock starts again here
  EXPECT_EQ(StoredHost(), "host-H");
  now_ += seconds(4);
  Hear(kHostK);
  EXPECT_EQ(StoredHost(), "host-H");
  now_ += seconds(1);
  Hear(kHostK);
  EXPECT_EQ(StoredHost(), "host-K");
}

// After Teardown, hearing is ignored, the listing stays empty, and a second Teardown does nothing.
TEST_F(HostManagerTest, TeardownEmptiesTheTableForGood) {
  Hear(kHostK);
  table_->Teardown();
  EXPECT_TRUE(table_->GetAllHosts().empty());
  Hear(kHostH);
  EXPECT_TRUE(table_->GetAllHosts().empty());
  table_->Teardown();
}

}  // namespace
}  // namespace discovery
