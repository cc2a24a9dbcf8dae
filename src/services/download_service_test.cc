#include "services/download_service.h"

#include <gtest/gtest.h>

#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/db.h"
#include "db/testing/session_fixture.h"
#include "helpers/progress.h"
#include "queues/priority/testing/push_recorder.h"
#include "repos/api/online_status.h"
#include "services/angles.h"

namespace services {
namespace {

using queues::priority::testing::Pushed;
using queues::priority::testing::PushRecorder;

class DownloadServiceTest : public ::db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    testing::ResetSortedAngles();
    testing::ResetDownloadState();
    repos::api::InitOnlineStatusManager();
    repos::api::testing::ResetOnlineStatus();
    pushes_ = std::make_unique<PushRecorder>();
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) {
      pushes_.reset();
      testing::ResetDownloadState();
      testing::ResetSortedAngles();
      current_user::internal::ResetForTesting();
      current_user::ResetProfile();
      repos::api::testing::ResetOnlineStatus();
    }
    SessionTest::TearDown();
  }
  void StoreAngles(const std::vector<std::pair<int64_t, int64_t>>& id_order) {
    bsondoc::Array codes;
    for (const auto& [id, order] : id_order) {
      codes.Append(bsondoc::Value(
          bsondoc::Document{{"id", id}, {"name", "A" + std::to_string(id)}, {"order", order}}));
    }
    ASSERT_TRUE(
        ::db::Upsert(
            "code_types", std::nullopt,
            bsondoc::Document{
                {"id", int64_t{9}}, {"name", "Angle"}, {"sport_id", int64_t{1}}, {"codes", codes}})
            .ok());
  }
  bool AwaitDownload(const std::string& message, bool error) {
    return pushes_->WaitFor("download", [&](const Pushed& p) {
      return p.message == message && p.error == error && p.info.is_null();
    });
  }

  std::unique_ptr<PushRecorder> pushes_;
  bool ready_ = false;
};

TEST_F(DownloadServiceTest, AnglesAreListedByOrderAndFilledOnce) {
  PopulateSortedAngles();
  EXPECT_TRUE(SortedAngles().empty());  // no code type: read again next time
  StoreAngles({{17, 3}, {5, 1}, {8, 2}, {40, 9}});
  PopulateSortedAngles();
  const auto angles = SortedAngles();
  ASSERT_EQ(4u, angles.size());
  EXPECT_EQ(5, angles[0].id);
  EXPECT_EQ(8, angles[1].id);
  EXPECT_EQ(17, angles[2].id);
  EXPECT_EQ(0, angles[3].id);  // order 9 is outside 1..4: an empty place
  StoreAngles({{17, 1}});
  PopulateSortedAngles();
  EXPECT_EQ(5, SortedAngles()[0].id);  // kept until the process starts again
}

TEST_F(DownloadServiceTest, PermissionTestReadsTheProfile) {
  current_user::testing::StoreProfile({});  // the role holds 101 and 104
  current_user::ResetProfile();
  EXPECT_EQ(40, getTeamID());
  EXPECT_TRUE(PermissionService().HasPermission(101));
  EXPECT_TRUE(PermissionService().HasPermission(104));
  EXPECT_FALSE(PermissionService().HasPermission(100));
}

TEST_F(DownloadServiceTest, HostModeQueuesNothing) {
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kLanServer);
  DownloadService().DownloadEvent("event-1");
  EXPECT_TRUE(AwaitDownload("Cannot download plays in Host mode", true));
}

TEST_F(DownloadServiceTest, OfflineCloudSaysItCannotConnect) {
  current_user::ClientSettingsService().SetMode(current_user::ApplicationMode::kCloud);
  DownloadService().DownloadEvent("event-1");
  EXPECT_TRUE(pushes_->WaitFor("download", [](const Pushed& p) {
    return p.message == "Checking for new plays on Cloud" && p.partial;
  }));
  EXPECT_TRUE(AwaitDownload("Cannot connect to Cloud", true));
}

}  // namespace
}  // namespace services
