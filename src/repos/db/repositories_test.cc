/*
 * Tests the small repositories (app settings, code types, local storage, sessions, teams) against
 * the session SessionTest opens. Records are stored directly with ::db::Upsert, and each
 * repository's answers are checked, including not-found results. Further checks cover
 * duplicate-key failures under a unique index and failures once the session is closed. Several
 * tests end by checking what was logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apperrors/store_errors.h"
#include "db/testing/session_fixture.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/app_settings_db.h"
#include "repos/db/code_types_db.h"
#include "repos/db/local_storage_db.h"
#include "repos/db/sessions_db.h"
#include "repos/db/teams_db.h"

namespace repos::db {
namespace {

using bsondoc::Document;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RepositoriesTest : public ::db::testing::SessionTest {
 protected:
  // Counts every document in the collection. A failed count becomes -1, which converted to size_t
  // is the largest value and so never equals an expected count.
  size_t CountOf(const char* collection) { return ::db::Count(collection, {}).value_or(-1); }
  void StoreCodeType(const models::Code_Type& type) {
    // No selector, so each call inserts a new document.
    ASSERT_TRUE(::db::Upsert(kCodeTypesTable, std::nullopt, type).ok());
  }
};

TEST_F(RepositoriesTest, AppSettingsFoundNotFoundAndReplaced) {
  AppSettingsDb settings;
  // An unknown name is RecordNotFound with the fixed message checked below.
  auto missing = settings.GetAppSetting("hostGuid");
  EXPECT_TRUE(apperrors::IsRecordNotFound(missing.status()));
  EXPECT_EQ(missing.status().message(), "The record you were searching for was not found.");

  ASSERT_TRUE(settings.SetAppSetting("hostGuid", "first").ok());
  ASSERT_TRUE(settings.SetAppSetting("hostGuid", "second").ok());
  ASSERT_TRUE(settings.SetAppSetting("other", "x").ok());
  // Setting hostGuid twice replaced its document, so the two names leave two documents.
  EXPECT_EQ(CountOf(kAppSettingsTable), 2u);
  auto got = settings.GetAppSetting("hostGuid");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (models::AppSetting{"hostGuid", "second"}));
  EXPECT_THAT(TakeLog(), IsEmpty());
}

TEST_F(RepositoriesTest, CodeTypesBySportAndName) {
  CodeTypesDb code_types;
  // Type 1 is sport 1's Angle with three codes, type 2 is sport 1's Down with none, and type 3 is
  // sport 2's Angle with none.
  StoreCodeType(
      {1, "Angle", 1,
       std::vector<models::Code>{
           {17, "Sideline", "S", 1, 1}, {18, "End Zone", "E", 1, 2}, {19, "Tight", "T", 1, 3}}});
  StoreCodeType({2, "Down", 1, std::vector<models::Code>{}});
  StoreCodeType({3, "Angle", 2, std::vector<models::Code>{}});

  auto all = code_types.GetCodeTypes(1);
  ASSERT_TRUE(all.ok());
  // Only types 1 and 2 belong to sport 1; a sport with no types gives an empty list.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(code_types.GetCodeTypes(9)->empty());

  auto down = code_types.GetCodeTypeByName(1, "Down");
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down->id, 2);
  auto none = code_types.GetCodeTypeByName(1, "Quarter");
  ASSERT_TRUE(none.ok());
  // A name with no match is ok with an empty code type.
  EXPECT_EQ(*none, models::Code_Type{});

  // Sport 1's default angle is code 17, listed first in its Angle type.
  EXPECT_EQ(code_types.GetDefaultAngleId(1), 17);
  EXPECT_EQ(code_types.GetDefaultAngleId(2), 0);  // an Angle type without codes
  EXPECT_EQ(code_types.GetDefaultAngleId(5), 0);  // no Angle type
  EXPECT_THAT(TakeLog(), IsEmpty());
}

TEST_F(RepositoriesTest, LocalStorageSetGetDelete) {
  LocalStorageDb storage;
  EXPECT_TRUE(apperrors::IsRecordNotFound(storage.GetLocalStorage("vyn.version").status()));
  // SetLocalStorage returns the entry it stored.
  auto set = storage.SetLocalStorage("vyn.version", "1.2");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(*set, (models::LocalStorage{"vyn.version", "1.2"}));
  EXPECT_EQ(storage.GetLocalStorage("vyn.version")->value, "1.2");
  ASSERT_TRUE(storage.SetLocalStorage("vyn.version", "1.3").ok());
  // The second set replaced the first, leaving one document.
  EXPECT_EQ(CountOf(kLocalStorageTable), 1u);
  EXPECT_TRUE(storage.DeleteLocalStorage("vyn.version").ok());
  // A second delete finds nothing and returns RecordNotFound.
  EXPECT_EQ(storage.DeleteLocalStorage("vyn.version"), apperrors::RecordNotFound());
  EXPECT_EQ(CountOf(kLocalStorageTable), 0u);
  EXPECT_THAT(TakeLog(), IsEmpty());
}

// Sessions are counted only on an exact email and token match: a changed letter case or a trailing
// space both count zero.
TEST_F(RepositoriesTest, SessionsCountedByExactEmailAndToken) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(::db::Upsert(kSessionsCollection, std::nullopt,
                             Document{{"email", "coach@example.com"}, {"token", "t-1"}})
                    .ok());
  }
  ASSERT_TRUE(::db::Upsert(kSessionsCollection, std::nullopt,
                           Document{{"email", "other@example.com"}, {"token", "t-2"}})
                  .ok());
  const struct {
    const char* email;
    const char* token;
    int64_t want;
  } kCases[] = {
      {"coach@example.com", "t-1", 2},  {"other@example.com", "t-2", 1},
      {"other@example.com", "t-1", 0},  {"Other@example.com", "t-2", 0},
      {"other@example.com", "t-2 ", 0}, {"", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.token);
    auto count = SessionsDb().CountSessions(c.email, c.token);
    ASSERT_TRUE(count.ok()) << count.status().message();
    EXPECT_EQ(c.want, *count);
  }
  // DefaultSessionsDb returns the same object on every call.
  EXPECT_EQ(&DefaultSessionsDb(), &DefaultSessionsDb()) << "one process-wide repository";
}

TEST_F(RepositoriesTest, TeamByGuid) {
  TeamsDb teams;
  // The team is stored directly, so GetTeam is checked against a record not written through
  // TeamsDb.
  ASSERT_TRUE(::db::Upsert(kTeamsTable, std::nullopt,
                           models::Team{4, "Eagles", "t-guid", "Org", "2027-01-01", 2})
                  .ok());
  auto team = teams.GetTeam("t-guid");
  ASSERT_TRUE(team.ok());
  EXPECT_EQ(team->name, "Eagles");
  EXPECT_EQ(team->ruleset_id, 2);
  EXPECT_TRUE(apperrors::IsRecordNotFound(teams.GetTeam("other").status()));
}

TEST_F(RepositoriesTest, WriteFailuresAreLoggedAndReturned) {
  // A unique index on the value refuses a second name with the same value.
  ::db::CreateIndex(kAppSettingsTable, {"value"}, true);
  ::db::CreateIndex(kLocalStorageTable, {"value"}, true);
  ASSERT_TRUE(AppSettingsDb().SetAppSetting("a", "same").ok());
  ASSERT_TRUE(LocalStorageDb().SetLocalStorage("a", "same").ok());
  TakeLog();

  // A second name with the same value breaks the unique index. The failure comes back as a
  // duplicate error, and the upsert logs it with its collection.
  apperrors::Status s = AppSettingsDb().SetAppSetting("b", "same");
  EXPECT_TRUE(apperrors::IsDuplicate(s)) << s.message();
  auto entry = LocalStorageDb().SetLocalStorage("b", "same");
  EXPECT_TRUE(apperrors::IsDuplicate(entry.status())) << entry.status().message();
  std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("level=error msg=\"DB Upsert Failed E11000"));
  EXPECT_THAT(log, HasSubstr("collection=\"local_storage\""));
}

TEST_F(RepositoriesTest, ReadFailuresAreReturned) {
  StoreCodeType({1, "Angle", 1, std::vector<models::Code>{{17, "Sideline", "S", 1, 1}}});
  ::db::CloseSession();  // every access now fails
  TakeLog();
  // With the session closed, the error is the store's failure and not RecordNotFound.
  EXPECT_FALSE(AppSettingsDb().GetAppSetting("hostGuid").ok());
  EXPECT_FALSE(apperrors::IsRecordNotFound(AppSettingsDb().GetAppSetting("x").status()));
  EXPECT_FALSE(LocalStorageDb().GetLocalStorage("x").ok());
  EXPECT_FALSE(TeamsDb().GetTeam("x").ok());
  EXPECT_THAT(TakeLog(), IsEmpty());  // FindOne logs nothing
  EXPECT_FALSE(SessionsDb().CountSessions("coach@example.com", "t-1").ok());

  EXPECT_FALSE(CodeTypesDb().GetCodeTypes(1).ok());
  EXPECT_FALSE(CodeTypesDb().GetCodeTypeByName(1, "Angle").ok());
  // GetDefaultAngleId returns no status, so a failed read gives 0, the same as a sport without an
  // Angle type.
  EXPECT_EQ(CodeTypesDb().GetDefaultAngleId(1), 0);
  // Unlike the single-record reads above, the code type reads log each failed find.
  EXPECT_THAT(TakeLog(), HasSubstr("level=error msg=\"DB Find Failed "));

  apperrors::Status s = LocalStorageDb().DeleteLocalStorage("x");
  EXPECT_FALSE(s.ok());
  // The delete's failure comes from the closed session, not from a missing record.
  EXPECT_NE(s, apperrors::RecordNotFound());
  EXPECT_THAT(TakeLog(), HasSubstr("msg=\"DB Delete Failed "));
}

}  // namespace
}  // namespace repos::db
