// The reference data savers and readers and the cloud settings against the
// real database, and through a store that fails chosen calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contexts/cloud_settings/cloud_settings.h"
#include "contexts/code_types/code_types.h"
#include "contexts/event_types/event_types.h"
#include "contexts/permissions/permissions.h"
#include "contexts/profile/profile.h"
#include "contexts/roles/roles.h"
#include "contexts/sports/sports.h"
#include "contexts/teams/teams.h"
#include "db/testing/session_fixture.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/reference_db.h"
#include "repos/db/teams_db.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace contexts {
namespace {

using FailingStore = repos::testing::FailOnNthCall<repos::db::ReferenceRepository>;
using ::db::testing::J;

// Each test runs against the session database that SessionTest sets up; real_ is the reference
// store that FailingStore wraps to fail a chosen call.
class ReferenceDataTest : public ::db::testing::SessionTest {
 protected:
  // Reads every record of a collection decoded as T; a read failure is recorded as a test failure
  // rather than stopping the test.
  template <class T>
  std::vector<T> Stored(const char* collection) {
    std::vector<T> records;
    EXPECT_TRUE(::db::Find(collection, {}, &records).ok());
    return records;
  }
  // The same read as undecoded documents, so a test can check which keys are actually written.
  std::vector<bsondoc::Document> Raw(const char* collection) {
    std::vector<bsondoc::Document> docs;
    EXPECT_TRUE(::db::Find(collection, {}, &docs).ok());
    return docs;
  }
  const repos::db::ReferenceDb real_;
};

// A second save that holds only the renamed team replaces team 1 by id and leaves team 2, so a
// saver never removes records missing from its list.
TEST_F(ReferenceDataTest, EachSaverUpsertsByIdAndKeepsRecordsTheListNoLongerHolds) {
  const models::Team a{1, "Alpha", "guid-a", "Org", "2030-01-31", 2};
  const models::Team b{2, "Beta", "guid-b", "Org", "", 1};
  ASSERT_TRUE(teams::SaveTeams({a, b}).ok());
  models::Team a_renamed = a;
  a_renamed.name = "Alpha Renamed";
  ASSERT_TRUE(teams::SaveTeams({a_renamed}).ok());
  EXPECT_EQ(Stored<models::Team>(repos::db::kTeamsTable),
            (std::vector<models::Team>{a_renamed, b}));
  // The stored keys of a team.
  const bsondoc::Document doc = Raw(repos::db::kTeamsTable).at(0);
  for (const char* key : {"id", "name", "guid", "organization", "expirydate", "rulesetid"}) {
    EXPECT_NE(doc.Find(key), nullptr) << key;
  }

  const models::Role role{3, "Coach", std::vector<int64_t>{101, 104}};
  ASSERT_TRUE(roles::SaveRoles({role}).ok());
  EXPECT_EQ(Stored<models::Role>(repos::db::kRolesTable), std::vector<models::Role>{role});
  ASSERT_TRUE(permissions::SavePermissions({{101, "Upload"}, {104, "Plays"}}).ok());
  EXPECT_EQ(Stored<models::Permission>(repos::db::kPermissionsTable).size(), 2u);
  ASSERT_TRUE(profile::SaveTeamUsers({{70, 7, 1, 3}}).ok());
  EXPECT_EQ(Stored<models::Team_User>(repos::db::kTeamUsersTable),
            (std::vector<models::Team_User>{{70, 7, 1, 3}}));
  // An empty list stores nothing and succeeds.
  ASSERT_TRUE(teams::SaveTeams({}).ok());
  EXPECT_EQ(Stored<models::Team>(repos::db::kTeamsTable).size(), 2u);
}

// FailingStore's nth call returns "injected failure"; the saver must return that status and make
// no further call.
TEST_F(ReferenceDataTest, ASaverStopsAtTheFirstFailedUpsert) {
  struct Case {
    const char* name;
    int nth;
    size_t stored;
  };
  // With three teams, failing the nth call stores nth minus one records: nth 1 stores none, nth 2
  // stores only team 1.
  for (const Case& c : {Case{"first fails", 1, 0}, Case{"second fails", 2, 1}}) {
    SCOPED_TRACE(c.name);
    // The table is emptied for each case, so the count covers only this case's saves.
    ASSERT_TRUE(::db::DeleteAll(repos::db::kTeamsTable, {}).ok());
    FailingStore store(real_, {.nth = c.nth});
    const apperrors::Status saved = teams::SaveTeams(
        {{1, "A", "ga", "", "", 1}, {2, "B", "gb", "", "", 1}, {3, "C", "gc", "", "", 1}}, store);
    EXPECT_EQ(saved.message(), "injected failure");
    EXPECT_EQ(Stored<models::Team>(repos::db::kTeamsTable).size(), c.stored);
    EXPECT_EQ(store.calls(), c.nth) << "nothing after the failure is written";
  }
}

// Sports are stored without their nested code and event types, which are saved and read per sport
// by their own savers.
TEST_F(ReferenceDataTest, CatalogueReadersSelectBySportAndLeaveNestedListsToTheirOwnReaders) {
  models::Sport football{1, "Football", std::vector<models::Code_Type>{{11, "Angle", 1, {}}},
                         std::vector<models::EventType>{}};
  ASSERT_TRUE(sports::SaveSports({football, {2, "Soccer", {}, {}}}).ok());
  ASSERT_TRUE(code_types::SaveCodeTypes(
                  {{11, "Angle", 1, std::vector<models::Code>{{5, "Sideline", "SL", 11, 1}}},
                   {12, "Down", 1, std::vector<models::Code>{}},
                   {21, "Half", 2, std::vector<models::Code>{}}})
                  .ok());
  ASSERT_TRUE(
      event_types::SaveEventTypes({{31, "Game", 1, {}, {}}, {32, "Match", 2, {}, {}}}).ok());

  auto sports = sports::GetSports();
  ASSERT_TRUE(sports.ok()) << sports.status().message();
  ASSERT_EQ(sports->size(), 2u);
  EXPECT_EQ((*sports)[0].name, "Football");
  EXPECT_FALSE((*sports)[0].code_types.has_value()) << "not stored with the sport";
  EXPECT_EQ(Raw(repos::db::kSportsTable).at(0).size(), 3u) << "_id, id and name only";

  // Sport 1 owns code types 11 and 12, and the codes nested in type 11 are read back with it.
  auto football_types = code_types::Get(1);
  ASSERT_TRUE(football_types.ok());
  ASSERT_EQ(football_types->size(), 2u);
  EXPECT_EQ((*football_types)[0].codes->at(0).abbreviation, "SL");
  // An unknown sport gives an empty list, not an error.
  auto none = code_types::Get(9);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto soccer_events = event_types::GetEventTypes(2);
  ASSERT_TRUE(soccer_events.ok());
  ASSERT_EQ(soccer_events->size(), 1u);
  EXPECT_EQ((*soccer_events)[0].name, "Match");

  // A failure of the first store call makes the read fail.
  FailingStore failing(real_, {.nth = 1});
  EXPECT_FALSE(sports::GetSports(failing).ok());
}

// Each stored key replaces its default and a missing key keeps it; a stored 0 for
// max_plays_per_event counts as stored, not as missing.
TEST_F(ReferenceDataTest, CloudSettingsTakeEachStoredKeyOverItsDefault) {
  struct Case {
    const char* name;
    const char* document;  // nullptr: none stored
    models::CloudSettings want;
  };
  // The nothing-stored case gives the defaults of the four compared fields; the two ios window
  // keys have no effect on them.
  const Case cases[] = {
      {"nothing stored", nullptr, {"", "", false, 1000}},
      {"every key",
       R"({"google_analytics":"UA-1","playback_cdn_url":"https://cdn","record_today_only":true,
           "max_plays_per_event":0,"ios_request_window":5,"ios_request_window_for_media":6})",
       {"UA-1", "https://cdn", true, 0}},
      {"only some keys", R"({"playback_cdn_url":"https://cdn"})", {"", "https://cdn", false, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no stored settings, so an earlier case's document cannot leak into the
    // next.
    ASSERT_TRUE(real_.DeleteCloudSettings().ok());
    if (c.document != nullptr) {
      // Written as a raw document with no id, so the reader's handling of each key is tested apart
      // from the model's writer.
      ASSERT_TRUE(::db::Upsert(repos::db::kCloudSettingsTable, std::nullopt, J(c.document)).ok());
    }
    auto settings = cloud_settings::Get();
    ASSERT_TRUE(settings.ok()) << settings.status().message();
    EXPECT_EQ(*settings, c.want);
  }
  FailingStore failing(real_, {.nth = 1});
  // The store's failure message comes back unchanged.
  EXPECT_EQ(cloud_settings::Get(failing).status().message(), "injected failure");
}

}  // namespace
}  // namespace contexts
