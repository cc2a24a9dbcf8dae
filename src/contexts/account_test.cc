// Camera registration, password changes and view-only users against the
// fake cloud service and the real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "api/testing/fake_peer.h"
#include "contexts/camera/camera.h"
#include "contexts/password/password.h"
#include "contexts/profile/profile.h"
#include "contexts/testing/cloud_fixture.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/testing/fail_on_nth_call.h"
#include "repos/db/users_db.h"
#include "utils/cipher.h"

namespace contexts {
namespace {

using ::api::testing::Answer;
using contexts::testing::cloud;
using current_user::ApplicationMode;
using FailingUsers = repos::testing::FailOnNthCall<repos::db::UsersRepository>;

// Registering at static initialization makes gtest set up the shared cloud environment before the
// first test and tear it down after the last; the pointer is kept only so the call runs.
const auto* const kCloud =
    ::testing::AddGlobalTestEnvironment(new contexts::testing::CloudEnvironment);

class AccountTest : public contexts::testing::CloudTest {
 protected:
  // Stops if the base set-up failed fatally, since storing the coach needs the database and fake
  // cloud it prepares.
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    StoreSignedInCoach();
    SetOnline(true);
  }
  std::vector<models::Camera> Cameras() {
    std::vector<models::Camera> cameras;
    // An empty filter reads every document of sessions_cameras; a failed read is recorded as a
    // non-fatal test failure.
    EXPECT_TRUE(::db::Find(repos::db::kSessionsCamerasTable, {}, &cameras).ok());
    return cameras;
  }
  const repos::db::UsersDb users_;
};

TEST_F(AccountTest, ACameraIsRegisteredAsPCAndStoredAsCameraOneOfItsTeam) {
  // Two rounds show that registering again replaces rather than adds: saveCamera deletes the
  // team's camera before inserting, so the count stays 1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first registration" : "registered again");
    cloud->ClearRequests();
    ASSERT_TRUE(camera::Go().ok());
    const auto requests = cloud->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The path is "/" + Api().Prefix + "/" + Teams + "/" + the profile's team id + "/cameras".
    EXPECT_EQ(requests[0].path, "/api/v1/teams/40/cameras");
    EXPECT_EQ(requests[0].body, R"({"camera":{"name":"PC"}})");
    EXPECT_EQ(requests[0].Header("X-User-Email"), kEmail);
    EXPECT_EQ(requests[0].Header("X-User-Token"), kApiToken);
    const auto cameras = Cameras();
    ASSERT_EQ(cameras.size(), 1u) << "one document per team";
    // Always 1, whatever id the cloud answered, because saveCamera overwrites it.
    EXPECT_EQ(cameras[0].id, 1);
    EXPECT_EQ(cameras[0].team_id, kTeam);
    EXPECT_EQ(cameras[0].name, "PC");
  }
  // Reloads the profile from the database so that camera_id reflects the stored camera.
  current_user::LoadFromDb();
  EXPECT_EQ(current_user::GetProfile()->camera_id, 1);
}

TEST_F(AccountTest, ACameraRegistrationIsSentWhateverTheModeAndOnlineFlag) {
  // Neither LAN-server mode nor the offline flag stops camera::Go, which sends directly.
  current_user::ClientSettingsService().SetMode(ApplicationMode::kLanServer);
  SetOnline(false);
  EXPECT_TRUE(camera::Go().ok());
  EXPECT_EQ(Cameras().size(), 1u);
}

TEST_F(AccountTest, ARefusedOrUnreadableRegistrationStoresNothing) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {"refused with a JSON body", Answer{403, "", {}, R"({"error":"Forbidden camera"})"},
       R"({"error":"Forbidden camera"})"},
      {"201 that is not JSON", Answer{201, "", {}, "not json"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->Script(c.answer);
    const apperrors::Status s = camera::Go();
    EXPECT_FALSE(s.ok());
    if (!c.want.empty()) EXPECT_EQ(s.message(), c.want);
    EXPECT_TRUE(Cameras().empty());
  }
}

TEST_F(AccountTest, SavingACameraKeepsTheOldOneWhenItCannotBeRemoved) {
  ASSERT_TRUE(camera::saveCamera({9, "PC", kTeam, {}, {}}).ok());
  // With nth = 1 the failure lands on saveCamera's first store call, the delete, so nothing is
  // inserted and camera 9 remains.
  FailingUsers failing(users_, {.nth = 1});
  EXPECT_EQ(camera::saveCamera({10, "PC", kTeam, {}, {}}, failing).message(), "injected failure");
  EXPECT_EQ(Cameras().size(), 1u);
  // With nth = 2 the delete goes through and the insert fails, which leaves the team with no
  // camera.
  FailingUsers failing_insert(users_, {.nth = 2});
  EXPECT_FALSE(camera::saveCamera({11, "PC", kTeam, {}, {}}, failing_insert).ok());
  EXPECT_TRUE(Cameras().empty()) << "removed, and the insert failed";
}

TEST_F(AccountTest, TheOwnPasswordIsChangedInTheCloudThenReEncryptedForOfflineSignIn) {
  // Seeds the stored user with a known password so that its replacement can be seen.
  ASSERT_TRUE(::db::Upsert(repos::db::kUsersTable,
                           std::optional<::db::Document>({{"email", kEmail}}),
                           ::db::Document{{"email", kEmail}, {"password", "old"}})
                  .ok());
  password::PasswordRequest request;
  // Current password, new password and confirmation, in the order of the body checked below.
  request.profile.user = {kPassword, "New-Secret-2", "New-Secret-2"};
  ASSERT_TRUE(password::ChangePassword(request, users_, kKey).ok());
  EXPECT_EQ(cloud->PasswordOf(kEmail), "New-Secret-2");
  const auto requests = cloud->Requests();
  ASSERT_EQ(requests.back().path, "/api/v1/profile/password");
  EXPECT_EQ(requests.back().method, "PUT");
  EXPECT_EQ(requests.back().body,
            R"({"profile":{"user":{"current_password":"Secret-1","password":"New-Secret-2",)"
            R"("password_confirmation":"New-Secret-2"}}})");
  auto stored = users_.FindUser(kEmail);
  ASSERT_TRUE(stored.ok());
  // The stored value must decrypt with kKey to the new password, so an offline sign-in can check
  // against it.
  auto clear = utils::Decrypt(stored->password, kKey);
  ASSERT_TRUE(clear.ok());
  EXPECT_EQ(*clear, "New-Secret-2");
  // The new password must not appear anywhere in the captured log.
  EXPECT_EQ(TakeLog().find("New-Secret-2"), std::string::npos);
}

TEST_F(AccountTest, PasswordAndViewOnlyCallsAreRefusedOutsideCloudModeAndNothingIsSent) {
  // Each call below is refused with its own fixed text, and the fake cloud receives no request.
  current_user::ClientSettingsService().SetMode(ApplicationMode::kLanServer);
  cloud->ClearRequests();
  password::PasswordRequest request;
  EXPECT_EQ(password::ChangePassword(request, users_, kKey).message(),
            password::kOwnPasswordOfflineText);
  EXPECT_EQ(password::ChangePasswordViewOnlyUser({}).message(),
            password::kViewOnlyPasswordOfflineText);
  EXPECT_EQ(profile::CreateViewOnlyUser({}, kTeam).status().message(), profile::kCreateOfflineText);
  EXPECT_EQ(profile::GetViewOnlyUsers(kTeam).status().message(), profile::kListOfflineText);
  // Another team is refused before the mode is looked at.
  EXPECT_EQ(profile::GetViewOnlyUsers(kTeam + 1).status().message(), profile::kInvalidTeamText);
  EXPECT_TRUE(cloud->Requests().empty());
  current_user::ClientSettingsService().SetMode(ApplicationMode::kCloud);
  // In cloud mode too, another team is refused by the team check.
  EXPECT_EQ(profile::GetViewOnlyUsers(kTeam + 1).status().message(), profile::kInvalidTeamText);
  EXPECT_EQ(profile::CreateViewOnlyUser({}, kTeam + 1).status().message(),
            profile::kInvalidTeamText);
}

TEST_F(AccountTest, CloudRefusalsAreReducedToOneSentenceAndChangeNothingLocally) {
  ASSERT_TRUE(::db::Upsert(repos::db::kUsersTable,
                           std::optional<::db::Document>({{"email", kEmail}}),
                           ::db::Document{{"email", kEmail}, {"password", "old"}})
                  .ok());
  password::PasswordRequest wrong;
  wrong.profile.user = {"not-the-password", "x", "x"};
  // The cloud's refusal of the current password becomes one sentence, the field name then its
  // message plus a trailing space; the stored password stays "old".
  EXPECT_EQ(password::ChangePassword(wrong, users_, kKey).message(),
            "current_password is invalid ");
  EXPECT_EQ(users_.FindUser(kEmail)->password, "old");

  // A 422 whose body maps a field to messages reduces to the message followed by a space.
  cloud->Script(Answer{422, "", {}, R"({"password":["Password is too short"]})"});
  models::ViewOnlyTeamUser viewer;
  EXPECT_EQ(profile::CreateViewOnlyUser(viewer, kTeam).status().message(),
            "Password is too short ");

  // Once offline, the same call fails with the API's offline text instead of the cloud's refusal.
  SetOnline(false);
  EXPECT_EQ(password::ChangePassword(wrong, users_, kKey).message(), ::api::kOfflineText);
}

TEST_F(AccountTest, ViewOnlyUsersAreCreatedListedAndTheirPasswordsChanged) {
  models::ViewOnlyTeamUser viewer;
  viewer.view_only_user.password = "viewer-pass";
  viewer.view_only_user.password_confirmation = "viewer-pass";
  // The created user comes back with the team id and a nonzero id given by the cloud.
  auto created = profile::CreateViewOnlyUser(viewer, kTeam);
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(created->team_id, kTeam);
  EXPECT_NE(created->id, 0);
  EXPECT_EQ(cloud->Requests().back().path, "/api/v1/teams/40/view_only_users");

  auto listed = profile::GetViewOnlyUsers(kTeam);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  // The listing is an optional inside a result: it must be ok, present and hold exactly the
  // created user.
  EXPECT_EQ((*listed)->at(0), *created);

  models::ViewOnlyTeamUser change;
  change.id = created->id;
  change.view_only_user.password = "another";
  ASSERT_TRUE(password::ChangePasswordViewOnlyUser(change).ok());
  EXPECT_EQ(cloud->Requests().back().path,
            "/api/v1/view_only_team_users/" + std::to_string(created->id) + "/password");
  // An id the cloud does not know is refused.
  change.id = 999999;
  EXPECT_FALSE(password::ChangePasswordViewOnlyUser(change).ok());
}

}  // namespace
}  // namespace contexts
