// Test fixture of the use cases that reach the cloud service: a fresh
// database per test, the request layer and the online status reading the
// real process state (current_user), one fake cloud service for the whole
// test program (the configured addresses are read once), and a coach
// account on it whose team, role and session a test can store.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "api/api.h"
#include "api/client_setups.h"
#include "api/current_user_state.h"
#include "api/testing/fake_peer.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"
#include "repos/api/online_status.h"
#include "repos/api/testing/fake_remote.h"

namespace contexts::testing {

using Json = repos::api::testing::Json;

inline repos::api::testing::FakeRemote* cloud = nullptr;

// A test program installs it once, at namespace scope:
//   const auto* const kCloud =
//       ::testing::AddGlobalTestEnvironment(new contexts::testing::CloudEnvironment);
class CloudEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    cloud = new repos::api::testing::FakeRemote(repos::api::testing::FakeRemote::Kind::kCloud);
    ::setenv("LORVANTA_API_URL", (cloud->base_url() + "/").c_str(), 1);
    ::setenv("LORVANTA_REACHABLE_URL", (cloud->base_url() + "/reachable").c_str(), 1);
    ::api::UseCurrentUserState();
    repos::api::InitOnlineStatusManager();
  }
  void TearDown() override {
    delete cloud;
    cloud = nullptr;
  }
};

class CloudTest : public ::db::testing::SessionTest {
 protected:
  static constexpr char kEmail[] = "coach@team.example";
  static constexpr char kPassword[] = "Secret-1";
  static constexpr char kApiToken[] = "coach-api-token";
  static constexpr int64_t kTeam = 40;
  static constexpr int64_t kUserId = 7;
  // A valid deployment key (16 bytes) and another one.
  static constexpr char kKey[] = "0123456789abcdef";
  static constexpr char kOtherKey[] = "fedcba9876543210";

  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    cloud->Reset();
    repos::api::testing::ResetOnlineStatus();
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
  }
  void TearDown() override {
    ::api::testing::RestoreClientSetups();
    ::api::testing::ResetKeptClients();
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    repos::api::testing::ResetOnlineStatus();
    SessionTest::TearDown();
  }

  // The coach's "session"."user" object as the cloud answers it.
  static Json CoachUser() {
    return Json{{"email", kEmail},
                {"id", kUserId},
                {"first_name", "Casey"},
                {"last_name", "Coach"},
                {"quendal_admin", false},
                {"team_users",
                 Json::array({Json{
                     {"id", 70}, {"user_id", kUserId}, {"team_id", kTeam}, {"role_id", 3}}})}};
  }

  // The coach as signed in: the cloud knows the account and its API token,
  // and the local store holds its session, membership, role and team.
  void StoreSignedInCoach(int64_t camera_id = 0) {
    cloud->AddAccount(CoachUser(), kPassword, kApiToken);
    current_user::testing::ProfileDocs docs;
    docs.email = kEmail;
    docs.user_id = kUserId;
    docs.team_id = kTeam;
    docs.camera_id = camera_id;
    current_user::testing::StoreProfile(docs);
    ASSERT_TRUE(
        ::db::UpdateAll("sessions", {},
                        bsondoc::Document{{"$set", bsondoc::Document{{"apitoken", kApiToken}}}})
            .ok());
    current_user::LoadFromDb();
  }

  // The next reachability check gets no answer and gives up after 300 ms,
  // so that the sign-in that asks it goes offline.
  void CloudUnreachableOnce() {
    ::api::TransportOptions shortened = ::api::OptionsFor(::api::ClientSetup::kReachability);
    shortened.overall_timeout = std::chrono::milliseconds(300);
    ::api::testing::OverrideClientSetup(::api::ClientSetup::kReachability, shortened);
    ::api::testing::Answer silent;
    silent.no_answer = true;
    cloud->Script(silent);
  }

  void SetOnline(bool online) {
    repos::api::testing::ResetOnlineStatus();
    if (!online) return;
    repos::api::OnlineStatus().UpdateOnlineStatus(true);
    repos::api::testing::DrainOnlineStatus();
    ASSERT_TRUE(repos::api::OnlineStatus().IsOnline());
  }
};

}  // namespace contexts::testing
