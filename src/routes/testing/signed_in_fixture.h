// Test fixture of the connectivity handler tests: a fresh database with a
// signed-in profile of team 12 (camera 5) whose session carries a local
// token, the real process state behind the request layer and the online
// status, the online-status listener started and reset, the push messages
// kept away from the hub, and an empty device registry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/current_user_state.h"
#include "api/process_state.h"
#include "bsondoc/value.h"
#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/db.h"
#include "db/testing/session_fixture.h"
#include "repos/api/online_status.h"
#include "services/device_registry.h"

namespace routes::testing {

class SignedInTest : public db::testing::SessionTest {
 protected:
  static constexpr int64_t kTeam = 12;
  static constexpr int64_t kCamera = 5;
  static constexpr char kEmail[] = "coach@example.com";
  static constexpr char kToken[] = "session-token";

  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    current_user::internal::ResetForTesting();
    current_user::testing::ProfileDocs docs;
    docs.email = kEmail;
    docs.team_id = kTeam;
    docs.camera_id = kCamera;
    current_user::testing::StoreProfile(docs);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db::UpdateAll("sessions", bsondoc::Document{},
                              bsondoc::Document{{"$set", bsondoc::Document{{"token", kToken}}}})
                    .ok());
    current_user::ResetProfile();
    ::api::UseCurrentUserState();
    repos::api::InitOnlineStatusManager();
    repos::api::testing::ResetOnlineStatus();
    repos::api::SetOnlinePushSender([](bool) {});
    services::Devices().Clear();
  }
  void TearDown() override {
    services::Devices().Clear();
    repos::api::SetOnlinePushSender(nullptr);
    repos::api::testing::ResetOnlineStatus();
    ::api::SetProcessState({});
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    SessionTest::TearDown();
  }

  void SelectMode(const std::string& settings_text) {
    ASSERT_TRUE(current_user::ClientSettingsService().SaveUserSettings(settings_text).ok());
  }

  static std::vector<std::string> SessionHeaders() {
    return {std::string("X-User-Email: ") + kEmail, std::string("X-User-Token: ") + kToken};
  }

  static void SetOnline() {
    repos::api::OnlineStatus().UpdateOnlineStatus(true);
    repos::api::testing::DrainOnlineStatus();
    ASSERT_TRUE(repos::api::OnlineStatus().IsOnline());
  }
};

}  // namespace routes::testing
