// Sign-in online and offline, impersonation and the last signed-in user,
// against the fake cloud service and the real database, with the
// background queues' calls recorded.
#include "contexts/sign_in/sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "contexts/testing/cloud_fixture.h"
#include "contexts/testing/recording_background.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/testing/fail_on_nth_call.h"
#include "utils/cipher.h"

namespace contexts::sign_in {
namespace {

using contexts::testing::cloud;
using contexts::testing::Json;
using current_user::ApplicationMode;
using current_user::ClientSettingsService;

// The pointer is kept only so that registration runs at static initialization; gtest takes
// ownership and sets up the one fake cloud before any test.
const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new contexts::testing::CloudEnvironment);

// Adds to CloudTest's fresh database and fake cloud a coach account, an administrator account and
// the reference data the cloud answers with, and records each background queue call.
class SignInTest : public contexts::testing::CloudTest {
 protected:
  static constexpr int64_t kAdminId = 9;
  static constexpr char kAdminEmail[] = "admin@maker.example";

  void SetUp() override {
    CloudTest::SetUp();
    // After a fatal failure in the base setup nothing is registered on the cloud.
    if (HasFatalFailure()) return;
    cloud->AddAccount(CoachUser(), kPassword);
    // The administrator has no team memberships and a true quendal_admin flag; the impersonation
    // test signs in with this account first.
    Json admin{{"email", kAdminEmail},
               {"id", kAdminId},
               {"first_name", "Ada"},
               {"quendal_admin", true},
               {"team_users", Json::array()}};
    cloud->AddAccount(admin, "Admin-Pass");
    cloud->SetReferenceData(Reference());
  }
  void TearDown() override {
    // Background registration tasks are joined before the base tear-down, so none of them still
    // writes once the test's database is dropped.
    JoinBackgroundTasks();
    CloudTest::TearDown();
  }

  // One team (id kTeam, expiry 2030-01-31), one role granting permissions 101 and 104, those two
  // permissions, and one sport with one code type and one event type; the settings'
  // playback_cdn_url becomes the user's cdn_url.
  static Json Reference() {
    return Json{
        {"teams", Json::array({Json{{"id", kTeam},
                                    {"name", "Tigers"},
                                    {"guid", "tigers-guid"},
                                    {"organization", "North High"},
                                    {"expiry_date", "2030-01-31"},
                                    {"ruleset_id", 2}}})},
        {"roles", Json::array({Json{{"id", 3}, {"name", "Coach"}, {"permissions", {101, 104}}}})},
        {"permissions", Json::array({Json{{"id", 101}, {"name", "Upload"}},
                                     Json{{"id", 104}, {"name", "Plays"}}})},
        {"sports",
         Json::array({Json{
             {"id", 1},
             {"name", "Football"},
             {"code_types",
              Json::array({Json{
                  {"id", 11}, {"name", "Angle"}, {"sport_id", 1}, {"codes", Json::array()}}})},
             {"event_types",
              Json::array({Json{{"id", 31}, {"name", "Game"}, {"sport_id", 1}}})}}})},
        {"settings", Json{{"google_analytics", "UA-1"},
                          {"playback_cdn_url", "https://cdn.example"},
                          {"record_today_only", true},
                          {"max_plays_per_event", 250},
                          {"ios_request_window", 5},
                          {"ios_request_window_for_media", 6}}}};
  }

  // The default stores with the recording background and the 16-byte test key, so stored passwords
  // are encrypted under kKey.
  Dependencies Deps() { return Dependencies{.background = background_, .key = kKey}; }
  apperrors::Result<models::User> SignIn(const std::string& email, const std::string& password) {
    const Form form{email, password};
    return Context(form, Deps()).Go();
  }
  // A failed count gives -1, which matches no expected count.
  int64_t Count(const char* collection) { return ::db::Count(collection, {}).value_or(-1); }
  models::User StoredUser(const std::string& email) {
    models::User user;
    EXPECT_TRUE(::db::Find("users", {{"email", email}}, &user).ok());
    return user;
  }

  contexts::testing::RecordingBackground background_;
};

TEST_F(SignInTest, AnOnlineSignInStoresTheAnswerAndFinishesInOrder) {
  auto user = SignIn("Coach@Team.example", kPassword);
  ASSERT_TRUE(user.ok()) << user.status().message();
  EXPECT_EQ(user->email, kEmail);
  // A fresh local token of 36 characters, not the cloud's token.
  EXPECT_EQ(user->token.size(), 36u);
  EXPECT_EQ(user->cdn_url, "https://cdn.example");

  // The request carries the e-mail as typed and no session headers.
  bool sent = false;
  for (const auto& r : cloud->Requests()) {
    if (r.path != "/api/v1/verbose_sign_in") continue;
    sent = true;
    EXPECT_EQ(Json::parse(r.body)["user"]["email"], "Coach@Team.example");
    EXPECT_FALSE(r.Has("X-User-Token"));
  }
  EXPECT_TRUE(sent);

  // One session, the user with its password encrypted, the reference data.
  EXPECT_EQ(Count("sessions"), 1);
  // The session holds the cloud's lower-case e-mail, not the one typed with capitals, together
  // with the token handed back.
  EXPECT_EQ(::db::Count("sessions", {{"email", kEmail}, {"token", user->token}}).value_or(0), 1);
  const models::User stored = StoredUser(kEmail);
  EXPECT_NE(stored.password, kPassword);
  // Decrypting with the deployment key gives back the typed password.
  EXPECT_EQ(utils::Decrypt(stored.password, kKey).value_or(""), kPassword);
  EXPECT_EQ(Count("cloud_settings"), 1);
  // One each: the reference data has one entry of each kind, and the coach has one team
  // membership.
  for (const char* c : {"teams", "roles", "sports", "code_types", "event_types", "team_users"}) {
    EXPECT_EQ(Count(c), 1) << c;
  }
  EXPECT_EQ(Count("permissions"), 2);
  // Permission 104 without a camera: this machine was registered.
  const auto profile = current_user::GetProfile();
  EXPECT_EQ(profile->camera_id, 1);
  EXPECT_EQ(profile->team_id, kTeam);
  EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kCloud);

  // Pause from Go, the credential refresh of the online path, then six steps that an offline
  // sign-in also makes; the release comes after the upload queue is cleared and refilled.
  EXPECT_EQ(background_.Take(),
            (std::vector<std::string>{"PauseEventQueue", "RefreshCredentials",
                                      "TurnOffOldHostedEvents", "CancelDownloadExportEvent",
                                      "ClearUploadQueue", "QueueUnsyncedEvents",
                                      "ReleaseEventQueue", "PopulateSortedAngles"}));
  const std::string log = TakeLog();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(user->api_token), std::string::npos);
}

// The mode is first set to LAN server to show that Go switches it to cloud before asking, and that
// a refusal leaves it there.
TEST_F(SignInTest, ACloudRefusalIsTheAnswersBodyAndChangesNothing) {
  current_user::ClientSettingsService().SetMode(ApplicationMode::kLanServer);
  auto user = SignIn(kEmail, "wrong");
  // The message is the body of the cloud's answer, unchanged.
  EXPECT_EQ(user.status().message(), R"({"error":"Invalid email or password."})");
  EXPECT_EQ(Count("sessions"), 0);
  // Only the pause ran: a refusal stops before the refresh and before finalizeLogin.
  EXPECT_EQ(background_.Take(), std::vector<std::string>{"PauseEventQueue"});
  EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kCloud);
  EXPECT_EQ(TakeLog().find("wrong"), std::string::npos);
}

TEST_F(SignInTest, AFailedBackgroundStepFailsTheSignInAfterTheUserIsStored) {
  struct Case {
    const char* name;
    bool fail_refresh;
    int failing_users_call;  // the camera's insert is the third call
  };
  for (const Case& c :
       {Case{"credential refresh fails", true, 0}, Case{"camera registration fails", false, 3}}) {
    SCOPED_TRACE(c.name);
    // Each case starts with no camera registered, so the camera registration is attempted again.
    ASSERT_TRUE(::db::DeleteAll("sessions_cameras", {}).ok());
    // The second case sets Ok so the refresh that failed in the first case succeeds again.
    background_.FailRefresh(c.fail_refresh ? apperrors::Status::Unavailable("no credentials")
                                           : apperrors::Status::Ok());
    const repos::db::UsersDb real;
    repos::testing::FailOnNthCall<repos::db::UsersRepository> users(real,
                                                                    {.nth = c.failing_users_call});
    const Form form{kEmail, kPassword};
    Dependencies deps = Deps();
    auto user =
        Context(form, Dependencies{.users = users, .background = background_, .key = kKey}).Go();
    // The background tasks end before the stored data is counted.
    JoinBackgroundTasks();
    EXPECT_FALSE(user.ok());
    // The user, session and teams were stored before the failing step and are not rolled back.
    EXPECT_EQ(Count("sessions"), 1) << "the session stays stored";
    EXPECT_EQ(Count("teams"), 1);
    const std::vector<std::string> calls = background_.Take();
    // ClearUploadQueue is one of finalizeLogin's calls, so its absence shows finalizeLogin did not
    // run.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ClearUploadQueue"), 0)
        << "finalizeLogin did not run";
  }
}

TEST_F(SignInTest, AnOfflineSignInChecksTheStoredPassword) {
  // The online sign-in stores the user with its password encrypted under kKey, which each offline
  // case is checked against.
  auto online = SignIn(kEmail, kPassword);
  ASSERT_TRUE(online.ok()) << online.status().message();
  JoinBackgroundTasks();
  // The team is kept a LAN host: every sign-in of its coach, whatever the
  // letter case typed, finds the team's settings through the stored user.
  ASSERT_TRUE(
      ::db::Upsert("users_settings", std::nullopt,
                   ::db::Document{{"team_id", kTeam},
                                  {"settingsasstring", R"({"modes":{"selected":"lanserver"}})"}})
          .ok());
  struct Case {
    const char* name;
    std::string email;
    std::string password;
    std::string key;
    std::string want_error;  // "" for success
  };
  const Case cases[] = {
      {"e-mail typed with capitals", "COACH@team.example", kPassword, kKey, ""},
      {"e-mail with capitals in both parts", "Coach@Team.example", kPassword, kKey, ""},
      {"another password", kEmail, "Secret-2", kKey, kRefusalText},
      {"the password's case differs", kEmail, "secret-1", kKey, kRefusalText},
      {"an unknown user", "nobody@team.example", kPassword, kKey, kRefusalText},
      {"encrypted under another key", kEmail, kPassword, kOtherKey, "*"},
  };
  // Each successful offline sign-in must replace the previous case's token.
  std::string last_token = online->token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    background_.Take();
    // The reachability check of this Go times out, so the sign-in takes the offline path.
    CloudUnreachableOnce();
    const Form form{c.email, c.password};
    // In the last case the password stored under kKey cannot be decrypted with kOtherKey; its
    // error is the decryption's, so "*" only checks that it is not the refusal text.
    Dependencies deps{.background = background_, .key = c.key};
    auto user = Context(form, deps).Go();
    if (c.want_error.empty()) {
      ASSERT_TRUE(user.ok()) << user.status().message();
      EXPECT_NE(user->token, last_token);
      EXPECT_EQ(::db::Count("sessions", {{"token", last_token}}).value_or(-1), 0)
          << "the earlier token no longer passes";
      last_token = user->token;
      // Seven calls: the eight of an online sign-in without RefreshCredentials.
      EXPECT_EQ(background_.Take().size(), 7u) << "no credential refresh offline";
      // The mode comes from the team's stored settings found through the stored user, whatever
      // case the e-mail was typed in.
      EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kLanServer);
      // The answer's report reaches the online status through its listener.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The offline report reaches the online status asynchronously, so it is polled every 5 ms
      // for up to 10 seconds.
      while (repos::api::OnlineStatus().IsOnline() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(repos::api::OnlineStatus().IsOnline());
    } else {
      ASSERT_FALSE(user.ok());
      if (c.want_error != "*") {
        EXPECT_EQ(user.status().message(), c.want_error);
      } else {
        EXPECT_NE(user.status().message(), kRefusalText);
      }
      // A refused offline sign-in stops after the pause.
      EXPECT_EQ(background_.Take(), std::vector<std::string>{"PauseEventQueue"});
    }
    // Success or failure, exactly one session remains after each case.
    EXPECT_EQ(Count("sessions"), 1);
  }
  // Online too: the cloud's answer names the user as it keeps it.
  auto typed = SignIn("Coach@Team.example", kPassword);
  ASSERT_TRUE(typed.ok()) << typed.status().message();
  EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kLanServer);
}

TEST_F(SignInTest, AnImpersonationSignsInTheUserTheCloudReturns) {
  // Signing in as the administrator first puts its e-mail and API token in the profile, which the
  // impersonation request sends.
  auto admin = SignIn(kAdminEmail, "Admin-Pass");
  ASSERT_TRUE(admin.ok()) << admin.status().message();
  JoinBackgroundTasks();
  // The coach's team keeps "lanserver" settings: the impersonation takes
  // them, whatever e-mail the request named.
  ASSERT_TRUE(
      ::db::Upsert("users_settings", std::nullopt,
                   ::db::Document{{"team_id", kTeam},
                                  {"settingsasstring", R"({"modes":{"selected":"lanserver"}})"}})
          .ok());
  ASSERT_TRUE(::db::Upsert("users", std::optional<::db::Document>({{"email", kEmail}}),
                           ::db::Document{{"email", kEmail}, {"userid", kUserId}})
                  .ok());
  // The form's e-mail plays no part: the result is the user the cloud returns for the id.
  const Form form{"someone-else@team.example", ""};
  auto user = Context(form, Deps()).Impersonate(kUserId);
  ASSERT_TRUE(user.ok()) << user.status().message();
  EXPECT_EQ(user->email, kEmail);
  // An impersonated user is stored with an empty password.
  EXPECT_TRUE(StoredUser(kEmail).password.empty());
  EXPECT_EQ(current_user::GetProfile()->user.email, kEmail);
  EXPECT_EQ(ClientSettingsService().GetMode(), ApplicationMode::kLanServer);
  const auto requests = cloud->Requests();
  bool sent = false;
  for (const auto& r : requests) {
    if (r.path != "/api/admin/verbose_impersonations") continue;
    sent = true;
    // The body names kUserId; the header carries the administrator's e-mail.
    EXPECT_EQ(r.body, R"({"impersonation":{"user_id":7}})");
    EXPECT_EQ(r.Header("X-User-Email"), kAdminEmail);
  }
  EXPECT_TRUE(sent);

  // Without the cloud the impersonation is refused with kImpersonateOfflineText.
  CloudUnreachableOnce();
  EXPECT_EQ(Context(form, Deps()).Impersonate(kAdminId).status().message(),
            kImpersonateOfflineText);
}

TEST_F(SignInTest, SignInsRunOneAtATimeAndLeaveOneSession) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      // Even threads sign in the coach, odd ones the administrator, so differing sign-ins contend
      // for the lock.
      const Form form{i % 2 == 0 ? kEmail : kAdminEmail, i % 2 == 0 ? kPassword : "Admin-Pass"};
      Context(form, Deps()).Go().status().IgnoreError();
    });
  }
  for (auto& t : threads) t.join();
  JoinBackgroundTasks();
  // Sign-ins run one at a time, so whichever finished last leaves the only session.
  EXPECT_EQ(Count("sessions"), 1);
}

TEST_F(SignInTest, TheLastSignedInUserComesWithItsTeamsExpiryDate) {
  const Dependencies deps = Deps();
  // Before any sign-in the storage entry is absent.
  EXPECT_EQ(GetLastLoggedInUser(deps).status().message(), kNoLastUserText);
  ASSERT_TRUE(SignIn(kEmail, kPassword).ok());
  JoinBackgroundTasks();
  struct Case {
    const char* expiry;
    std::optional<models::Time> want;
  };
  // 2030-02-30 is not a real date and 0001-01-01 is the zero date; both give nullopt, as do an
  // empty text and another format.
  const Case cases[] = {
      {"2030-01-31", models::Time::FromCivil({2030, 1, 31})},
      {"", std::nullopt},
      {"31/01/2030", std::nullopt},
      {"2030-02-30", std::nullopt},
      {"0001-01-01", std::nullopt},
  };
  // Stored with capitals; the lookup lower-cases it and finds the coach.
  ASSERT_TRUE(deps.local_storage.SetLocalStorage(kLastUserStorageName, "Coach@TEAM.example").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    ASSERT_TRUE(
        ::db::UpdateAll("teams", {}, {{"$set", ::db::Document{{"expirydate", c.expiry}}}}).ok());
    auto last = GetLastLoggedInUser(deps);
    ASSERT_TRUE(last.ok()) << last.status().message();
    EXPECT_EQ(last->email, kEmail);
    EXPECT_EQ(last->password, kPassword);
    EXPECT_EQ(last->expiry_date, c.want);
  }
  // With the stored password emptied there is nothing to decrypt, so the call fails with
  // kNoPasswordText.
  ASSERT_TRUE(::db::UpdateAll("users", {}, {{"$set", ::db::Document{{"password", ""}}}}).ok());
  EXPECT_EQ(GetLastLoggedInUser(deps).status().message(), kNoPasswordText);
  CloudUnreachableOnce();
  // The offline path refuses the empty stored password with the refusal text.
  EXPECT_EQ(SignIn(kEmail, kPassword).status().message(), kRefusalText);
}

}  // namespace
}  // namespace contexts::sign_in
