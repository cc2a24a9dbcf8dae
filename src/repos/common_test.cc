/*
 * Checks that GetTeamID follows the stored profile: 0 after a reset, and 12 once a profile with
 * team 12 is stored.
 */
#include "repos/common.h"

#include <gtest/gtest.h>

#include "current_user/profile.h"
#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"

namespace repos {
namespace {

class CommonTest : public db::testing::SessionTest {
 protected:
  // Resets the profile so that it does not leak into later tests.
  void TearDown() override {
    current_user::ResetProfile();
    SessionTest::TearDown();
  }
};

TEST_F(CommonTest, TeamIdIsTheProfilesTeam) {
  current_user::ResetProfile();
  EXPECT_EQ(Common().GetTeamID(), 0);
  current_user::testing::StoreProfile({.team_id = 12});
  EXPECT_EQ(Common().GetTeamID(), 12);
}

}  // namespace
}  // namespace repos
