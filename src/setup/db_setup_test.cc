/*
 * Tests SetupDb and SetupHostIdentity against a live store session from db::testing::SessionTest.
 * The fixture sends the plain log into a stream so migration messages can be checked. It also
 * clears the host GUID variable and the cached identifier, so each test starts with no identity.
 * The index tests read index names and uniqueness back from the server. The migration tests check
 * run order, the records left in mgo_migrations, and that a second start does nothing. The host
 * identity tests cover a first start, a restart, an empty stored value and an unreadable store.
 */
#include "setup/db_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "apperrors/store_errors.h"
#include "db/testing/session_fixture.h"
#include "logging/plain_log.h"
#include "setup/appsettings/appsettings.h"
#include "setup/environment/environment.h"

namespace setup {
namespace {

using bsondoc::Document;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DbSetupTest : public db::testing::SessionTest {
 protected:
  // The base SetUp runs first, so the session exists before any test step touches the store or the
  // identity.
  void SetUp() override {
    SessionTest::SetUp();
    logging::SetPlainLogOutputForTesting(&plain_);
    ::unsetenv(environment::kHostGuid);
    appsettings::ResetSystemIdentifierForTesting();
  }
  // The plain log stops pointing at plain_ before the fixture, and with it the stream, goes away.
  void TearDown() override {
    logging::SetPlainLogOutputForTesting(nullptr);
    SessionTest::TearDown();
  }
  // Returns and clears the captured text, so each check sees only what was printed since the
  // previous call; the second SetupDb must leave it empty.
  std::string TakePlain() {
    std::string s = plain_.str();
    plain_.str("");
    return s;
  }
  // -1 stands for a failed count, which no expected count here equals.
  int64_t CountOf(const char* collection) { return db::Count(collection, {}).value_or(-1); }
  // name -> unique, read straight from the server.
  std::map<std::string, bool> IndexesOf(const char* collection) {
    // Names follow the server's scheme of each field plus "_1", joined by "_": {team_id, revision}
    // becomes "team_id_1_revision_1".
    auto indexes = db::testing::IndexesOf(uri_, database_, collection);
    EXPECT_TRUE(indexes.ok()) << indexes.status().message();
    return indexes.value_or({});
  }
  // The process's host GUID.
  std::string HostGuidEnv() { return appsettings::HostGuid(); }

  std::ostringstream plain_;
};

TEST_F(DbSetupTest, NewDatabaseGetsIndexesAndMigrationsOnce) {
  SetupDb();
  auto indexes = IndexesOf("plays");
  ASSERT_TRUE(indexes.count("team_id_1_football_event_id_1_synced_1_deleted_1"));
  EXPECT_FALSE(indexes["team_id_1_football_event_id_1_synced_1_deleted_1"]);
  ASSERT_TRUE(indexes.count("guid_1"));
  EXPECT_TRUE(indexes["guid_1"]);

  std::string plain = TakePlain();
  // Both migrations must print, with order 1 before 20180319030600.
  const size_t first = plain.find("Now running migration: Add New Code Types and Codes\n");
  const size_t second = plain.find("Now running migration: Replace Permissions\n");
  ASSERT_NE(first, std::string::npos) << plain;
  ASSERT_NE(second, std::string::npos) << plain;
  EXPECT_LT(first, second);
  EXPECT_EQ(CountOf("code_types"), 4);
  EXPECT_EQ(CountOf("permissions"), 13);
  EXPECT_EQ(CountOf("roles"), 0);
  std::vector<Document> recorded;
  ASSERT_TRUE(db::FindAndSort("mgo_migrations", {}, &recorded, {"order"}).ok());
  // _id is set by the server, so it is dropped before the records are compared.
  for (auto& d : recorded) d.Erase("_id");
  EXPECT_EQ(recorded,
            (std::vector<Document>{
                Document{{"order", int64_t{1}}, {"name", "Add New Code Types and Codes"}},
                Document{{"order", int64_t{20180319030600}}, {"name", "Replace Permissions"}}}));

  // The next start: nothing runs, nothing is printed, nothing changes.
  ASSERT_TRUE(db::DeleteAll("code_types", {}).ok());
  // code_types was just emptied; if it stays empty, the recorded migrations did not run again.
  SetupDb();
  EXPECT_EQ(TakePlain(), "");
  EXPECT_EQ(CountOf("code_types"), 0);
  EXPECT_EQ(CountOf("mgo_migrations"), 2);
  EXPECT_EQ(IndexesOf("plays"), indexes);
  EXPECT_THAT(TakeLog(), IsEmpty());

  // The unique index refuses a second play with a stored GUID.
  ASSERT_TRUE(db::Upsert("plays", std::nullopt, Document{{"guid", "p1"}}).ok());
  // The unique guid_1 index refuses a second play whose guid is "p1".
  EXPECT_TRUE(apperrors::IsDuplicate(db::Upsert("plays", std::nullopt, Document{{"guid", "p1"}})));
}

TEST_F(DbSetupTest, StoreIndexesCoverEverySelectedField) {
  // Collections must exist for their indexes to be listed; SetupDb makes
  // them as it builds the indexes.
  SetupDb();
  struct Case {
    const char* collection;
    const char* index;
    bool unique;
  };
  // These cases mirror StoreIndexes one for one; a new store index needs a case here.
  const Case kCases[] = {
      {"local_storage", "name_1", true},
      {"app_settings", "name_1", true},
      {"users_settings", "team_id_1", true},
      {"revisions", "id_1", true},
      {"football_events", "guid_1", false},
      {"football_events", "team_id_1_revision_1", false},
      {"football_events", "id_1", false},
      {"football_events", "trades.guid_1", false},
      {"football_events", "from_trade.id_1", false},
      {"plays", "football_event_guid_1_revision_1", false},
      {"plays", "images.guid_1", false},
      {"plays", "videos.renditions_attributes.guid_1", false},
      {"teams", "guid_1", false},
      {"teams", "id_1", false},
      {"users", "email_1", false},
      {"sessions", "email_1_token_1", false},
      {"team_users", "user_id_1", false},
      {"roles", "id_1", false},
      {"permissions", "id_1", false},
      {"sessions_cameras", "team_id_1", false},
      {"code_types", "sport_id_1_name_1", false},
      {"code_types", "id_1", false},
      {"event_types", "sport_id_1", false},
      {"mgo_migrations", "name_1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.collection) + " " + c.index);
    auto indexes = IndexesOf(c.collection);
    // ASSERT ends this case at once, so the lookup below never adds a missing name to the map.
    ASSERT_TRUE(indexes.count(c.index));
    EXPECT_EQ(indexes[c.index], c.unique);
  }
  EXPECT_THAT(TakeLog(), IsEmpty());

  // A unique key/value index keeps a second entry of a name out.
  ASSERT_TRUE(
      db::Upsert("local_storage", std::nullopt, Document{{"name", "a"}, {"value", "1"}}).ok());
  EXPECT_TRUE(apperrors::IsDuplicate(
      db::Upsert("local_storage", std::nullopt, Document{{"name", "a"}, {"value", "2"}})));
}

TEST_F(DbSetupTest, StoredDuplicatesLeaveOnlyTheirUniqueIndexUnbuilt) {
  // Two documents with the same name are stored before any index exists, like data from earlier
  // writers.
  for (const char* value : {"1", "2"}) {
    ASSERT_TRUE(
        db::Upsert("local_storage", std::nullopt, Document{{"name", "a"}, {"value", value}}).ok());
  }
  SetupDb();
  // Only the unique name_1 build fails, and the store logs it. The other indexes and the
  // migrations still go ahead, and both stored documents remain.
  EXPECT_FALSE(IndexesOf("local_storage").count("name_1"));
  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("DB CreateIndex Failed "));
  EXPECT_THAT(log, HasSubstr("collection=\"local_storage\""));
  // Start-up went on: the other indexes and the migrations.
  EXPECT_TRUE(IndexesOf("app_settings").count("name_1"));
  EXPECT_EQ(CountOf("mgo_migrations"), 2);
  EXPECT_EQ(CountOf("local_storage"), 2);
}

TEST_F(DbSetupTest, FailingMigrationHaltsTheRest) {
  // The unique name index and the stored "Play Hash" code type make the first migration fail, as
  // the expected message shows.
  db::CreateIndex("code_types", {"name"}, true);
  ASSERT_TRUE(
      db::Upsert("code_types", std::nullopt, Document{{"id", int64_t{99}}, {"name", "Play Hash"}})
          .ok());
  SetupDb();
  EXPECT_THAT(TakePlain(),
              HasSubstr("Migrations halted due to the following error: The "
                        "migration to add the new code types and codes has failed.\n"));
  // Nothing is recorded, and the permissions migration never ran, so the failure halted the rest.
  EXPECT_EQ(CountOf("mgo_migrations"), 0);
  EXPECT_EQ(CountOf("permissions"), 0);
}

TEST_F(DbSetupTest, HostIdentityIsMadeOnceAndKept) {
  ASSERT_TRUE(SetupHostIdentity().ok());
  const std::string guid = HostGuidEnv();
  EXPECT_TRUE(std::regex_match(
      guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << guid;
  Document stored;
  ASSERT_TRUE(db::FindOne("app_settings", {{"name", "hostGuid"}}, &stored).ok());
  EXPECT_EQ(*stored.Find("value"), bsondoc::Value(guid));

  // The cached identifier is cleared, so the second call must read the stored GUID back rather
  // than make a new one.
  appsettings::ResetSystemIdentifierForTesting();
  ASSERT_TRUE(SetupHostIdentity().ok());
  EXPECT_EQ(HostGuidEnv(), guid);
  EXPECT_EQ(CountOf("app_settings"), 1);
}

TEST_F(DbSetupTest, EmptyHostGuidIsReplaced) {
  ASSERT_TRUE(
      db::Upsert("app_settings", std::nullopt, Document{{"name", "hostGuid"}, {"value", ""}}).ok());
  ASSERT_TRUE(SetupHostIdentity().ok());
  // 36 is the length of the 8-4-4-4-12 form: 32 hex digits plus 4 dashes.
  EXPECT_EQ(HostGuidEnv().size(), 36u);
  EXPECT_EQ(CountOf("app_settings"), 1);
}

TEST_F(DbSetupTest, UnreadableHostGuidStopsStartUpWithoutANewIdentity) {
  ::setenv(environment::kHostGuid, "before", 1);
  // With the session closed, the read fails with an error other than not-found, so the call
  // returns it.
  db::CloseSession();
  apperrors::Status s = SetupHostIdentity();
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("Cannot read the host guid: "));
  // The variable keeps its earlier value, so no new identity was exported.
  EXPECT_EQ(HostGuidEnv(), "before");
  EXPECT_THAT(TakeLog(), ::testing::Not(HasSubstr("Error setting host guid")));
}

}  // namespace
}  // namespace setup
