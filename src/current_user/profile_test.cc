/*
 * Exercises the process-wide profile against each test's session database: documents go in through
 * testing::StoreProfile, db::Upsert and db::DeleteAll, and are read back through GetProfile and
 * LoadFromDb. Every test starts and ends with ResetProfile, so a profile loaded by one test never
 * answers another. The tests cover the empty database, a full assembly, the ruleset rule, missing
 * membership, decoding of the storage credentials setting, when a loaded profile is read again,
 * silent read failures, and readers running alongside loads.
 */
#include "current_user/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "current_user/testing/profile_docs.h"
#include "db/testing/session_fixture.h"

namespace current_user {
namespace {

using bsondoc::Document;
using db::testing::J;

class ProfileTest : public db::testing::SessionTest {
 protected:
  // The reset comes after the session fixture is up, so the first GetProfile of a test loads from
  // this test's database.
  void SetUp() override {
    SessionTest::SetUp();
    ResetProfile();
  }
  // The reset comes before the session fixture goes, leaving the empty profile installed for
  // whatever runs next.
  void TearDown() override {
    ResetProfile();
    SessionTest::TearDown();
  }
  // The filter matches on the name, so a second call replaces the one setting document instead of
  // adding another.
  void SetS3Credentials(const std::string& value) {
    ASSERT_TRUE(db::Upsert("app_settings", Document{{"name", "s3Credentials"}},
                           Document{{"name", "s3Credentials"}, {"value", value}})
                    .ok());
  }
};

// The empty profile already has ruleset 1, the value a load gives when no team is found.
TEST_F(ProfileTest, EmptyDatabaseGivesTheEmptyProfile) {
  auto p = GetProfile();
  EXPECT_EQ(p->user.email, "");
  EXPECT_EQ(p->team_id, 0);
  EXPECT_EQ(p->camera_id, 0);
  EXPECT_EQ(p->team_guid, "");
  EXPECT_EQ(p->ruleset_id, 1);
  // Nobody signed in: every read loads again, so a sign-in shows at once.
  testing::StoreProfile({});
  // No LoadFromDb is needed here: the installed profile's e-mail is empty, so GetProfile loads
  // again and finds the stored session.
  EXPECT_EQ(GetProfile()->user.email, "coach@example.com");
}

// The ids and guid are ProfileDocs' defaults (user 7, team 40, membership 70, role 3, camera 5,
// ruleset 2); "Coach", permissions 101 and 104 and "Org" are fixed by StoreProfile.
TEST_F(ProfileTest, AssemblesTheSignedInProfile) {
  testing::StoreProfile({});
  auto p = GetProfile();
  EXPECT_EQ(p->user.email, "coach@example.com");
  EXPECT_EQ(p->user.api_token, "api-token");
  EXPECT_EQ(p->user.user_id, 7);
  EXPECT_EQ(p->team_id, 40);
  EXPECT_EQ(p->team_user_id, 70);
  EXPECT_EQ(p->role_id, 3);
  EXPECT_EQ(p->role_name, "Coach");
  EXPECT_EQ(p->permissions, (std::vector<int64_t>{101, 104}));
  EXPECT_EQ(p->camera_id, 5);
  EXPECT_EQ(p->team_guid, "team-guid");
  EXPECT_EQ(p->ruleset_id, 2);
  EXPECT_EQ(p->organization, "Org");
}

// Each upsert replaces team 40's document whole, so the last case has no rulesetid at all.
// LoadFromDb is required each time because a profile with an e-mail is not read again.
TEST_F(ProfileTest, RulesetOtherThanOneOrTwoIsOne) {
  testing::StoreProfile({});
  const struct {
    Document team;
    int64_t want;
  } cases[] = {
      {Document{{"id", int64_t{40}}, {"rulesetid", int64_t{2}}}, 2},
      {Document{{"id", int64_t{40}}, {"rulesetid", int64_t{1}}}, 1},
      {Document{{"id", int64_t{40}}, {"rulesetid", int64_t{0}}}, 1},
      {Document{{"id", int64_t{40}}, {"rulesetid", int64_t{3}}}, 1},
      {Document{{"id", int64_t{40}}}, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db::Upsert("teams", Document{{"id", int64_t{40}}}, c.team).ok());
    LoadFromDb();
    EXPECT_EQ(GetProfile()->ruleset_id, c.want);
  }
}

TEST_F(ProfileTest, MissingMembershipOrCameraGivesZeros) {
  // A camera_id of 0 makes StoreProfile skip the sessions_cameras document, while the membership
  // still yields team 40.
  testing::StoreProfile({.camera_id = 0});
  EXPECT_EQ(GetProfile()->camera_id, 0);
  EXPECT_EQ(GetProfile()->team_id, 40);

  // Without a membership row the user still comes from the session, but every team-derived field
  // falls back to zero or empty.
  ASSERT_TRUE(db::DeleteAll("team_users", {}).ok());
  LoadFromDb();
  auto p = GetProfile();
  EXPECT_EQ(p->user.email, "coach@example.com");
  EXPECT_EQ(p->team_id, 0);
  EXPECT_EQ(p->team_user_id, 0);
  EXPECT_EQ(p->role_id, 0);
  EXPECT_EQ(p->role_name, "");
  EXPECT_TRUE(p->permissions.empty());
  EXPECT_EQ(p->camera_id, 0);
}

// StoreProfile puts s3region "from-session" on the session document and no access key id, which
// later cases rely on.
TEST_F(ProfileTest, StorageCredentialsComeFromTheSettingWhenItIsJson) {
  testing::StoreProfile({});
  // No setting: the session's values stay.
  EXPECT_EQ(GetProfile()->user.s3_region, "from-session");

  SetS3Credentials(R"({"credentials":{"s3_credentials":{"access_key_id":"AK",
      "secret_access_key":"SK","session_token":"ST","s3_region":"eu-west-1",
      "image_bucket":"img","video_bucket":"vid"}}})");
  LoadFromDb();
  models::User u = GetProfile()->user;
  EXPECT_EQ(u.s3_access_key_id, "AK");
  EXPECT_EQ(u.s3_secret_access_key, "SK");
  EXPECT_EQ(u.s3_session_token, "ST");
  EXPECT_EQ(u.s3_region, "eu-west-1");
  EXPECT_EQ(u.s3_image_bucket, "img");
  EXPECT_EQ(u.s3_video_bucket, "vid");

  // A setting that decodes replaces all six fields as a set: the keys it lacks become empty rather
  // than keeping earlier values.
  SetS3Credentials(R"({"credentials":{"s3_credentials":{"s3_region":"us-east-2"}}})");
  LoadFromDb();
  u = GetProfile()->user;
  EXPECT_EQ(u.s3_region, "us-east-2");
  EXPECT_EQ(u.s3_access_key_id, "");
  EXPECT_EQ(u.s3_video_bucket, "");

  // The region returns to the session's value, not to the previous load's "us-east-2", because
  // each load starts again from the session user.
  SetS3Credentials("not json");
  LoadFromDb();
  EXPECT_EQ(GetProfile()->user.s3_region, "from-session");
}

// The expected key id is "" wherever the setting is refused because the session document holds no
// access key id.
TEST_F(ProfileTest, StorageCredentialsThatDoNotDecodeLeaveTheSixFields) {
  testing::StoreProfile({});
  struct Case {
    const char* value;
    const char* region;  // "from-session": the six fields as they were
    const char* key_id;
  };
  // A wrong type at any level (a text, list or number where an object or text belongs, or a
  // top-level list) refuses the whole setting; null counts as empty. In the last case the exactly
  // matching "s3_region" wins over "S3_Region".
  const Case cases[] = {
      {R"({"credentials": "s3"})", "from-session", ""},
      {R"({"credentials": [1]})", "from-session", ""},
      {R"({"credentials": {"s3_credentials": 7}})", "from-session", ""},
      {R"({"credentials": {"s3_credentials": ["eu"]}})", "from-session", ""},
      {R"({"credentials": {"s3_credentials": {"s3_region": 5}}})", "from-session", ""},
      {R"([1, 2])", "from-session", ""},
      // Null and absent parts decode, as empty texts.
      {R"({"credentials": null})", "", ""},
      {R"({"credentials": {"s3_credentials": null}})", "", ""},
      {R"({"credentials": {"s3_credentials": {"s3_region": null, "access_key_id": "AK"}}})", "",
       "AK"},
      // Keys match exactly first, else ignoring letter case.
      {R"({"Credentials": {"S3_Credentials": {"S3_REGION": "eu-west-3"}}})", "eu-west-3", ""},
      {R"({"credentials": {"s3_credentials": {"S3_Region": "x", "s3_region": "eu-north-1"}}})",
       "eu-north-1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SetS3Credentials(c.value);
    LoadFromDb();
    models::User u = GetProfile()->user;
    EXPECT_EQ(u.s3_region, c.region);
    EXPECT_EQ(u.s3_access_key_id, c.key_id);
  }
}

// Renaming the team's guid changes nothing until LoadFromDb, since GetProfile loads only while the
// e-mail is empty.
TEST_F(ProfileTest, LoadedProfileIsNotReadAgainUntilLoadFromDb) {
  testing::StoreProfile({});
  EXPECT_EQ(GetProfile()->team_guid, "team-guid");
  ASSERT_TRUE(db::Upsert("teams", Document{{"id", int64_t{40}}},
                         Document{{"id", int64_t{40}}, {"guid", "renamed"}})
                  .ok());
  EXPECT_EQ(GetProfile()->team_guid, "team-guid");
  LoadFromDb();
  EXPECT_EQ(GetProfile()->team_guid, "renamed");
}

// With the session gone the user, and through it the membership, still give team 40, but the
// deleted team leaves the guid empty.
TEST_F(ProfileTest, LoadWithoutSessionKeepsTheUserAndRecomputesTheRest) {
  testing::StoreProfile({});
  EXPECT_EQ(GetProfile()->team_id, 40);
  ASSERT_TRUE(db::DeleteAll("sessions", {}).ok());
  ASSERT_TRUE(db::DeleteAll("teams", {}).ok());
  LoadFromDb();
  auto p = GetProfile();
  EXPECT_EQ(p->user.email, "coach@example.com");
  EXPECT_EQ(p->team_id, 40);
  EXPECT_EQ(p->team_guid, "");
}

TEST_F(ProfileTest, ReadFailuresAreNotReported) {
  testing::StoreProfile({});
  EXPECT_EQ(GetProfile()->team_id, 40);
  // After the session closes, the load keeps the user, clears the team fields and falls back to
  // ruleset 1; TakeLog checks that nothing was logged.
  db::CloseSession();  // every read now fails
  LoadFromDb();
  auto p = GetProfile();
  EXPECT_EQ(p->user.email, "coach@example.com");
  EXPECT_EQ(p->team_id, 0);
  EXPECT_EQ(p->ruleset_id, 1);
  EXPECT_EQ(TakeLog(), "");
}

// Readers may see the empty profile during a reset, which is allowed; a torn read is an e-mail
// present with any team field not matching the stored documents.
TEST_F(ProfileTest, ConcurrentReadersSeeWholeProfiles) {
  testing::StoreProfile({});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto p = GetProfile();
        ++reads;
        // A profile with the user but without its team is half loaded.
        if (!p->user.email.empty() && (p->team_id != 40 || p->team_guid != "team-guid" ||
                                       p->camera_id != 5 || p->role_name != "Coach")) {
          ++torn;
        }
      }
    });
  }
  // Sixty loads, with a reset before every third (i = 0, 3, …, 57: twenty resets), so readers meet
  // both empty and full profiles.
  auto loads = std::async(std::launch::async, [] {
    for (int i = 0; i < 60; ++i) {
      if (i % 3 == 0) ResetProfile();
      LoadFromDb();
    }
  });
  // The bound turns a deadlock between loads and readers into a failure instead of a hung test.
  ASSERT_EQ(loads.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // A positive read count shows the readers actually ran while loads happened.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace current_user
