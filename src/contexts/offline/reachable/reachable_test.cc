// The TeamId test against the real mode and a profile loaded from the
// database.
#include "contexts/offline/reachable/reachable.h"

#include <gtest/gtest.h>

#include "current_user/client_settings.h"
#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"

namespace contexts::offline::reachable {
namespace {

using current_user::ApplicationMode;

class ReachableForTeamTest : public db::testing::SessionTest {
 protected:
  // Resets the mode and the cached profile, so neither leaks into later tests.
  void TearDown() override {
    current_user::internal::ResetForTesting();
    current_user::ResetProfile();
    SessionTest::TearDown();
  }
};

TEST_F(ReachableForTeamTest, OnlyTheSignedInTeamOfALanServer) {
  current_user::testing::ProfileDocs docs;
  docs.team_id = 12;
  current_user::testing::StoreProfile(docs);
  // The cached profile is dropped, so ReachableForTeam has to load the stored profile with team
  // 12.
  current_user::ResetProfile();
  const struct {
    ApplicationMode mode;
    int64_t team_id;
    bool want;
  } kCases[] = {
      {ApplicationMode::kLanServer, 12, true}, {ApplicationMode::kLanServer, 13, false},
      {ApplicationMode::kLanServer, 0, false}, {ApplicationMode::kLanClient, 12, false},
      {ApplicationMode::kCloud, 12, false},    {ApplicationMode::kNone, 12, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(current_user::String(c.mode)) + " team " + std::to_string(c.team_id));
    current_user::ClientSettingsService().SetMode(c.mode);
    EXPECT_EQ(c.want, ReachableForTeam(c.team_id));
  }
}

TEST_F(ReachableForTeamTest, NobodySignedInIsNeverReachable) {
  // With nothing stored the e-mail stays empty, so even team 0 is refused.
  current_user::ResetProfile();  // nothing stored: an empty e-mail
  current_user::ClientSettingsService().SetMode(ApplicationMode::kLanServer);
  EXPECT_FALSE(ReachableForTeam(0));
  EXPECT_FALSE(ReachableForTeam(12));
}

}  // namespace
}  // namespace contexts::offline::reachable
