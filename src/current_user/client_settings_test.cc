/*
 * Tests of the client settings service against a test database session. Each test starts with an
 * empty profile and a fresh module state. It stores settings texts for team 40, the team of the
 * profile that testing::StoreProfile({}) stores, and checks the mode, the flags, the LAN client
 * settings, the stored text and whether the room hub follows the mode. Hub stops run in the
 * background, so tests call hub_.WaitForStops() before reading HubRunning after leaving
 * "lanserver". Tests that close the session exercise the read-failure paths.
 */
#include "current_user/client_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "current_user/default_client_settings.h"
#include "current_user/profile.h"
#include "current_user/startup.h"
#include "current_user/testing/profile_docs.h"
#include "current_user/testing/room_hub.h"
#include "db/testing/session_fixture.h"
#include "models/json_form.h"

namespace current_user {
namespace {

using bsondoc::Document;
using ::testing::HasSubstr;
using ::testing::Not;

// A full "lanclient" text. serverPort is a JSON string that the service reads as 1307, and the
// angle 18 differs from the default text's 17.
constexpr char kLanClientText[] =
    R"({"modes":{"selected":"lanclient"},"serverIp":"192.168.88.7","serverPort":"1307",)"
    R"("hostGuid":"host-1","hostName":"Field PC","advancedCapture":true,)"
    R"("findHostAutomatically":false,"angle":{"selected":18}})";
constexpr char kCloudText[] = R"({"modes":{"selected":"cloud"}})";
constexpr char kLanServerText[] = R"({"modes":{"selected":"lanserver"}})";

bool HubRunning() { return testing::RoomHubFollowsMode::HubRunning(); }

class ClientSettingsTest : public db::testing::SessionTest {
 protected:
  // ResetForTesting keeps the mode observer, so the hub helper goes on following the mode across
  // the Reset calls here and in the tests.
  void SetUp() override {
    SessionTest::SetUp();
    ResetProfile();
    Reset();
  }
  void TearDown() override {
    Reset();
    ResetProfile();
    SessionTest::TearDown();
  }
  void Reset() { internal::ResetForTesting(); }
  // Upserts keyed by team_id, so storing again for a team replaces its one document. An ASSERT
  // failure here ends only this helper, not the calling test.
  void StoreSettings(int64_t team_id, const std::string& text) {
    ASSERT_TRUE(db::Upsert(kUsersSettingsTable, Document{{"team_id", team_id}},
                           Document{{"team_id", team_id}, {"settingsasstring", text}})
                    .ok());
  }
  // The generated "_id" is erased so that stored documents compare equal to documents built in a
  // test.
  std::vector<Document> StoredSettings() {
    std::vector<Document> docs;
    EXPECT_TRUE(db::Find(kUsersSettingsTable, {}, &docs).ok());
    for (auto& d : docs) d.Erase("_id");
    return docs;
  }

  ClientSettingsService service_;
  testing::RoomHubFollowsMode hub_;
};

TEST_F(ClientSettingsTest, ModeTexts) {
  EXPECT_EQ(String(ApplicationMode::kNone), "None");
  EXPECT_EQ(String(ApplicationMode::kLanServer), "lanserver");
  EXPECT_EQ(String(ApplicationMode::kLanClient), "lanclient");
  EXPECT_EQ(String(ApplicationMode::kCloud), "cloud");
  // An out-of-range value such as 9 falls back to "None".
  EXPECT_EQ(String(static_cast<ApplicationMode>(9)), "None");
  EXPECT_TRUE(Equals(ApplicationMode::kCloud, "cloud"));
  // Equals compares case-sensitively.
  EXPECT_FALSE(Equals(ApplicationMode::kCloud, "Cloud"));
  // The JSON form uses the snake_case names from LV_VISIT_FIELDS and a numeric port, unlike the
  // settings text's camelCase keys and string port.
  EXPECT_EQ(models::ToJson(LanClientSettings{"1.2.3.4", 3000, "g", "n"}),
            R"({"server_ip":"1.2.3.4","server_port":3000,"host_guid":"g","host_name":"n"})");
}

// Without a stored profile nobody is signed in, so start-up picks "cloud" and writes nothing.
TEST_F(ClientSettingsTest, StartUpWithoutTeamChoosesCloudAndStoresNothing) {
  SetupProfileAndMode();
  EXPECT_TRUE(service_.IsCloudMode());
  EXPECT_FALSE(HubRunning());
  EXPECT_TRUE(StoredSettings().empty());
}

TEST_F(ClientSettingsTest, StartUpForTeamWithoutSettingsStoresTheDefault) {
  testing::StoreProfile({});
  SetupProfileAndMode();
  EXPECT_THAT(TakeLog(), HasSubstr("level=error msg=\"Forcing LAN/Server Mode\""));
  // The default text lands under the profile's team, 40.
  EXPECT_EQ(
      StoredSettings(),
      (std::vector<Document>{Document{{"team_id", int64_t{40}},
                                      {"settingsasstring", std::string(kDefaultClientSettings)}}}));
  EXPECT_TRUE(service_.IsLanServerMode());
  EXPECT_EQ(service_.GetModeAsString(), "lanserver");
  EXPECT_TRUE(HubRunning());
  EXPECT_TRUE(service_.GetFindHostAutomatically());
  EXPECT_FALSE(service_.GetAdvancedCapture());
  // The default selects "lanserver", so no LAN client settings record is installed.
  EXPECT_EQ(service_.GetLanClientSettings(), LanClientSettings{});
  // The 17 comes from "angle"."selected" of the default text.
  EXPECT_EQ(service_.GetAngleId(40), 17);
}

TEST_F(ClientSettingsTest, StartUpAppliesTheTeamsStoredMode) {
  // Mode names match case-sensitively. "LanServer", a "modes" object without "selected" and a text
  // that is not JSON all end in "cloud", and none of them stores the default or logs the forcing
  // line.
  const struct {
    const char* text;
    ApplicationMode mode;
    bool hub;
    LanClientSettings lan;
  } cases[] = {
      {kLanServerText, ApplicationMode::kLanServer, true, {}},
      {kLanClientText,
       ApplicationMode::kLanClient,
       false,
       {"192.168.88.7", 1307, "host-1", "Field PC"}},
      {kCloudText, ApplicationMode::kCloud, false, {}},
      {R"({"modes":{"selected":"LanServer"}})", ApplicationMode::kCloud, false, {}},
      {R"({"modes":{}})", ApplicationMode::kCloud, false, {}},
      {"not json", ApplicationMode::kCloud, false, {}},
  };
  testing::StoreProfile({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case resets the module so that the LAN host installed by the lanclient case does not
    // carry into later cases, since a "cloud" text keeps it.
    Reset();
    StoreSettings(40, c.text);
    SetupProfileAndMode();
    // Lets a hub started by the previous lanserver case finish stopping before HubRunning is read.
    hub_.WaitForStops();
    EXPECT_EQ(service_.GetMode(), c.mode);
    EXPECT_EQ(HubRunning(), c.hub);
    EXPECT_EQ(service_.GetLanClientSettings(), c.lan);
    EXPECT_THAT(TakeLog(), Not(HasSubstr("Forcing")));
    // The stored text is left as it was.
    EXPECT_EQ(*service_.GetUserSettingsFor(40), c.text);
  }
}

// The observer fires once per applied text: a repeat of the same mode is reported again, a
// non-JSON text is reported as "cloud", and SaveUserSettings and start-up go through it. SetMode
// alone does not, giving five entries in all.
TEST_F(ClientSettingsTest, TheModeObserverSeesEveryAppliedModeInOrder) {
  std::vector<ApplicationMode> seen;
  SetModeObserver([&](ApplicationMode mode) {
    // Called with the new mode in place.
    EXPECT_EQ(mode, service_.GetMode());
    seen.push_back(mode);
  });
  testing::StoreProfile({});
  service_.SetServerMode(kLanServerText);
  service_.SetServerMode(kLanServerText);
  ASSERT_TRUE(service_.SaveUserSettings(kLanClientText).ok());
  service_.SetMode(ApplicationMode::kCloud);  // the mode alone
  service_.SetServerMode("not json");
  StoreSettings(40, kLanServerText);
  SetupProfileAndMode();
  EXPECT_EQ(seen,
            (std::vector<ApplicationMode>{ApplicationMode::kLanServer, ApplicationMode::kLanServer,
                                          ApplicationMode::kLanClient, ApplicationMode::kCloud,
                                          ApplicationMode::kLanServer}));
  // Removing the observer means the later change adds no sixth entry.
  SetModeObserver(nullptr);
  service_.SetServerMode(kCloudText);
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(ClientSettingsTest, StartUpWithUnreadableSettingsChoosesCloud) {
  testing::StoreProfile({});
  // GetProfile caches a profile with an email, so start-up still sees a signed-in team and only
  // the settings read fails once the session is closed.
  GetProfile();  // loaded while the store is up
  db::CloseSession();
  SetupProfileAndMode();
  EXPECT_TRUE(service_.IsCloudMode());
}

TEST_F(ClientSettingsTest, SavingSettingsAppliesThemAndStoresTheText) {
  testing::StoreProfile({});
  ASSERT_TRUE(service_.SaveUserSettings(kLanServerText).ok());
  EXPECT_TRUE(HubRunning());
  // Leaving "lanserver" stops the hub asynchronously, so only the mode is checked before the wait.
  ASSERT_TRUE(service_.SaveUserSettings(kLanClientText).ok());
  // The mode changes at once; the hub stops in the background.
  EXPECT_TRUE(service_.IsLanClientMode());
  hub_.WaitForStops();
  EXPECT_FALSE(HubRunning());
  EXPECT_TRUE(service_.GetAdvancedCapture());
  EXPECT_FALSE(service_.GetFindHostAutomatically());
  EXPECT_EQ(service_.GetLanServerUrl(), "https://192.168.88.7:1307");
  EXPECT_EQ(*service_.GetLastUserSettings(), kLanClientText);

  // Cloud keeps the last LAN host and the flags the text does not name.
  ASSERT_TRUE(service_.SaveUserSettings(kCloudText).ok());
  EXPECT_TRUE(service_.IsCloudMode());
  EXPECT_EQ(service_.GetServerIP(), "192.168.88.7");
  EXPECT_EQ(service_.GetServerPort(), 1307);
  EXPECT_TRUE(service_.GetAdvancedCapture());
  // Three saves for the same team upsert one document.
  EXPECT_EQ(StoredSettings().size(), 1u);
}

TEST_F(ClientSettingsTest, LanClientPortParsing) {
  const struct {
    const char* port;
    int64_t want;
  } cases[] = {{"3000", 3000}, {"", 0}, {"30a0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    service_.SetServerMode(std::string(R"({"modes":{"selected":"lanclient"},"serverPort":")") +
                           c.port + "\"}");
    EXPECT_EQ(service_.GetServerPort(), c.want);
  }
}

TEST_F(ClientSettingsTest, SaveLanClientSettingsRewritesOnlyPresentKeys) {
  testing::StoreProfile({});
  const std::string stored =
      R"({"modes":{"selected":"lanclient"},"serverIp":"1.1.1.1","serverPort":"1",)"
      R"("hostGuid":"old","big":1000000,"html":"<b>"})";
  StoreSettings(40, stored);
  service_.SetServerMode(stored);
  ASSERT_TRUE(service_.SaveLanClientSettings("192.168.88.9", 1308, "host-2", "New <Host>").ok());
  EXPECT_EQ(service_.GetLanClientSettings(),
            (LanClientSettings{"192.168.88.9", 1308, "host-2", "New <Host>"}));
  EXPECT_EQ(*service_.GetUserSettingsFor(40),
            R"({"big":1e+06,"hostGuid":"host-2","html":"\u003cb\u003e",)"
            R"("modes":{"selected":"lanclient"},"serverIp":"192.168.88.9","serverPort":"1308"})");
}

// Outside "lanclient" the call fails with kNotLanClientText and leaves both the in-memory record
// and the stored text as they were.
TEST_F(ClientSettingsTest, SaveLanClientSettingsOutsideLanClientChangesNothing) {
  testing::StoreProfile({});
  StoreSettings(40, kLanServerText);
  service_.SetServerMode(kLanServerText);
  apperrors::Status s = service_.SaveLanClientSettings("192.168.88.9", 1308, "h", "n");
  EXPECT_EQ(s.message(), kNotLanClientText);
  EXPECT_EQ(service_.GetLanClientSettings(), LanClientSettings{});
  EXPECT_EQ(*service_.GetUserSettingsFor(40), kLanServerText);
}

// A unique index on the text makes team 40's upsert collide with team 99's identical rewritten
// text, so the write fails as a duplicate. The stored text of team 40 is unchanged.
TEST_F(ClientSettingsTest, SaveLanClientSettingsReturnsAFailedWrite) {
  testing::StoreProfile({});
  StoreSettings(40, kLanClientText);
  service_.SetServerMode(kLanClientText);
  // Another team already holds the rewritten text under a unique index.
  db::CreateIndex(kUsersSettingsTable, {"settingsasstring"}, true);
  const std::string rewritten =
      R"({"advancedCapture":true,"angle":{"selected":18},"findHostAutomatically":false,)"
      R"("hostGuid":"host-2","hostName":"n","modes":{"selected":"lanclient"},)"
      R"("serverIp":"192.168.88.9","serverPort":"1308"})";
  StoreSettings(99, rewritten);
  // Drains earlier output so the log check sees only this call.
  TakeLog();
  apperrors::Status s = service_.SaveLanClientSettings("192.168.88.9", 1308, "host-2", "n");
  EXPECT_TRUE(apperrors::IsDuplicate(s)) << s.message();
  EXPECT_THAT(TakeLog(), HasSubstr("level=error msg=\"DB Upsert Failed "));
  EXPECT_EQ(*service_.GetUserSettingsFor(40), kLanClientText);
}

TEST_F(ClientSettingsTest, AngleIdOfTheTeamsText) {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {{R"({"angle":{"selected":17}})", 17},
               {R"({"angle":{"selected":17.9}})", 17},
               {R"({"angle":{"selected":-2.5}})", -2},
               {R"({"angle":"17"})", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StoreSettings(40, c.text);
    EXPECT_EQ(service_.GetAngleId(40), c.want);
  }
  EXPECT_EQ(service_.GetAngleId(41), 0);  // no settings
  // With the session closed the read fails, which gives 0 and the error line.
  db::CloseSession();
  EXPECT_EQ(service_.GetAngleId(40), 0);
  EXPECT_THAT(TakeLog(), HasSubstr("level=error msg=\"Cannot get client settings "));
}

// The user is found by email in "users" and the team through "team_users".user_id. An unknown user
// or a user without a team leaves the mode alone, while team 50 without settings falls to "cloud".
TEST_F(ClientSettingsTest, ModeChoiceAfterSignIn) {
  ASSERT_TRUE(db::Upsert("users", std::nullopt,
                         Document{{"email", "a@example.com"}, {"userid", int64_t{8}}})
                  .ok());
  ASSERT_TRUE(db::Upsert("users", std::nullopt,
                         Document{{"email", "b@example.com"}, {"userid", int64_t{9}}})
                  .ok());
  ASSERT_TRUE(db::Upsert("team_users", std::nullopt,
                         Document{{"user_id", int64_t{8}}, {"team_id", int64_t{50}}})
                  .ok());
  service_.SetMode(ApplicationMode::kLanServer);
  service_.InitServerModeFor("nobody@example.com");
  EXPECT_TRUE(service_.IsLanServerMode());  // unknown user: unchanged
  service_.InitServerModeFor("b@example.com");
  EXPECT_TRUE(service_.IsLanServerMode());  // no team: unchanged
  service_.InitServerModeFor("a@example.com");
  EXPECT_TRUE(service_.IsCloudMode());  // a team without settings
  StoreSettings(50, kLanClientText);
  service_.InitServerModeFor("a@example.com");
  EXPECT_TRUE(service_.IsLanClientMode());
  EXPECT_EQ(service_.GetServerIP(), "192.168.88.7");
}

// Each lanclient text ties its ip suffix, port and host name to one k. After the threads join, the
// installed record must therefore come whole from one text, and the hub must match the final mode.
TEST_F(ClientSettingsTest, ConcurrentModeChangesNeverInterleave) {
  auto lan_client_text = [](int k) {
    return R"({"modes":{"selected":"lanclient"},"serverIp":"10.0.0.)" + std::to_string(k) +
           R"(","serverPort":")" + std::to_string(k) + R"(","hostName":"h)" + std::to_string(k) +
           "\"}";
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> changers;
    for (int t = 0; t < 4; ++t) {
      changers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          // Offsetting by thread and round gives each thread a different rotation through the
          // three texts.
          switch ((i + t + round) % 3) {
            case 0:
              service_.SetServerMode(kLanServerText);
              break;
            case 1:
              service_.SetServerMode(lan_client_text(t * 100 + i));
              break;
            default:
              service_.SetServerMode(kCloudText);
          }
        }
      });
    }
    for (auto& c : changers) c.join();
    hub_.WaitForStops();
    EXPECT_EQ(HubRunning(), service_.IsLanServerMode());
    LanClientSettings ls = service_.GetLanClientSettings();
    EXPECT_EQ(ls.server_ip, "10.0.0." + std::to_string(ls.server_port));
    EXPECT_EQ(ls.host_name, "h" + std::to_string(ls.server_port));
  }
}

// Runs SaveLanClientSettings, which reads the profile under the settings lock, alongside profile
// resets, reloads, reads and settings saves. The test fails if the work has not finished within 60
// seconds.
TEST_F(ClientSettingsTest, SettingsAndProfileLocksNeverDeadlock) {
  testing::StoreProfile({});
  StoreSettings(40, kLanClientText);
  service_.SetServerMode(kLanClientText);
  auto work = std::async(std::launch::async, [this] {
    std::vector<std::thread> threads;
    threads.emplace_back([this] {
      for (int i = 0; i < 40; ++i)
        service_.SaveLanClientSettings("10.0.0.1", i, "g", "n").IgnoreError();
    });
    threads.emplace_back([] {
      for (int i = 0; i < 40; ++i) {
        // Between the reset and the reload the profile is empty, so some concurrent saves may
        // fail. Their errors are ignored.
        ResetProfile();
        LoadFromDb();
      }
    });
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) GetProfile();
    });
    threads.emplace_back([this] {
      for (int i = 0; i < 20; ++i) service_.SaveUserSettings(kLanClientText).IgnoreError();
    });
    for (auto& t : threads) t.join();
  });
  ASSERT_EQ(work.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Every text applied during the run selects "lanclient", so the mode ends there.
  EXPECT_TRUE(service_.IsLanClientMode());
}

}  // namespace
}  // namespace current_user
