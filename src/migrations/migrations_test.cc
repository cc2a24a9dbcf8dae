/*
 * Tests the two schema migrations against a database session fixture, and sends the plain log into
 * a string stream so that reported lines can be counted. Each test seeds collections with Upsert,
 * runs AddNewCodeTypes or ReplacePermissions, and then checks the stored ids and documents, the
 * returned status message and the log. The helpers read a collection sorted by id, without the
 * generated _id, and widen every stored number to int64_t. This lets ids stored as int32, int64 or
 * double be compared as plain values.
 */
#include "migrations/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "db/testing/session_fixture.h"
#include "logging/plain_log.h"

namespace migrations {
namespace {

using bsondoc::Array;
using bsondoc::Document;
using db::testing::J;
using ::testing::HasSubstr;

class MigrationsTest : public db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // TearDown sets the output back to nullptr before the base teardown, so the logger is not left
    // pointing at plain_ once the fixture is gone.
    logging::SetPlainLogOutputForTesting(&plain_);
  }
  void TearDown() override {
    logging::SetPlainLogOutputForTesting(nullptr);
    SessionTest::TearDown();
  }
  std::vector<Document> All(const char* collection) {
    std::vector<Document> docs;
    // Sorting by id keeps the positions stable, so types[2] is always id 8. Erasing _id, which
    // differs on each insert, lets whole documents be compared with J.
    EXPECT_TRUE(db::FindAndSort(collection, {}, &docs, {"id"}).ok());
    for (auto& d : docs) d.Erase("_id");
    return docs;
  }
  // A stored number's value, whatever its width (-1 for no number).
  static int64_t Number(const bsondoc::Value* v) {
    if (v == nullptr) return -1;
    if (v->int64_if()) return *v->int64_if();
    if (v->int32_if()) return *v->int32_if();
    // The cast truncates toward zero, so a stored 101.0 reads as 101.
    if (v->double_if()) return static_cast<int64_t>(*v->double_if());
    return -1;
  }
  std::vector<int64_t> Ids(const char* collection) {
    std::vector<int64_t> ids;
    for (const Document& d : All(collection)) ids.push_back(Number(d.Find("id")));
    // Sorted again after widening, so the check ignores how mixed widths were ordered by the
    // query.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Keeps the stored array order, so tests see the order that $addToSet appended. Role 1 must
  // exist and hold a permissions array.
  std::vector<int64_t> AdminPermissions() {
    Document role;
    EXPECT_TRUE(db::FindOne("roles", {{"id", int64_t{1}}}, &role).ok());
    std::vector<int64_t> ids;
    for (const bsondoc::Value& v : *role.Find("permissions")->array_if()) ids.push_back(Number(&v));
    return ids;
  }
  int Lines(const std::string& text) {
    const std::string s = plain_.str();
    int n = 0;
    // The search resumes at at + 1, so overlapping matches count too. Callers end the text with a
    // newline to count whole lines.
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }

  std::ostringstream plain_;
};

TEST_F(MigrationsTest, CodeTypesOnANewDatabase) {
  ASSERT_TRUE(AddNewCodeTypes().ok());
  EXPECT_EQ(Ids("code_types"), (std::vector<int64_t>{6, 7, 8, 9}));
  std::vector<Document> types = All("code_types");
  EXPECT_EQ(types[2], J(R"({"id": {"$numberLong": "8"}, "name": "Offensive Strength",
                  "sport_id": {"$numberLong": "1"}, "codes": [
      {"id": {"$numberLong": "25"}, "name": "Left", "abbreviation": "L",
       "code_type_id": {"$numberLong": "8"}, "order": {"$numberLong": "1"}},
      {"id": {"$numberLong": "26"}, "name": "Balanced", "abbreviation": "B",
       "code_type_id": {"$numberLong": "8"}, "order": {"$numberLong": "2"}},
      {"id": {"$numberLong": "27"}, "name": "Right", "abbreviation": "R",
       "code_type_id": {"$numberLong": "8"}, "order": {"$numberLong": "3"}}]})"));
  EXPECT_EQ(*types[0].Find("name"), bsondoc::Value("Play Hash"));
  EXPECT_EQ(*types[3].Find("codes")->array_if()->items().back().document_if()->Find("id"),
            bsondoc::Value(int64_t{30}));
  // A fresh database stores all four types without any already-exists line.
  EXPECT_EQ(plain_.str(), "");
}

TEST_F(MigrationsTest, StoredCodeTypeIsLeftAndReported) {
  ASSERT_TRUE(
      db::Upsert("code_types", std::nullopt, Document{{"id", int64_t{7}}, {"name", "Mine"}}).ok());
  // The stored type 7 counts as already there, so the migration still succeeds.
  ASSERT_TRUE(AddNewCodeTypes().ok());
  EXPECT_EQ(Ids("code_types"), (std::vector<int64_t>{6, 7, 8, 9}));
  EXPECT_EQ(*All("code_types")[1].Find("name"), bsondoc::Value("Mine"));
  EXPECT_EQ(Lines("The record you are trying to add already exists.\n"), 1);
}

TEST_F(MigrationsTest, FailedCodeTypeInsertFailsTheMigration) {
  // The unique name index plus a record named "Play Hash" makes inserting type 6 fail with an
  // error other than already-exists. That error gives the generic failure text, and only 99
  // remains.
  db::CreateIndex("code_types", {"name"}, true);
  ASSERT_TRUE(
      db::Upsert("code_types", std::nullopt, Document{{"id", int64_t{99}}, {"name", "Play Hash"}})
          .ok());
  EXPECT_EQ(AddNewCodeTypes().message(),
            "The migration to add the new code types and codes has failed.");
  EXPECT_EQ(Ids("code_types"), (std::vector<int64_t>{99}));
}

// An older database may hold its ids in any width the server compares by
// value: each id still ends up once, in the role and among the permissions.
TEST_F(MigrationsTest, ReplacePermissionsReplacesOldIdsAndFillsTheAdmin) {
  using Width = bsondoc::Value (*)(int64_t);
  // Each maker builds the same id as int64, int32 or double, so cases can mix the widths.
  const Width int64 = [](int64_t id) { return bsondoc::Value(id); };
  const Width int32 = [](int64_t id) { return bsondoc::Value(static_cast<int32_t>(id)); };
  const Width real = [](int64_t id) { return bsondoc::Value(static_cast<double>(id)); };
  const struct {
    const char* name;
    Width id_3, id_7, id_101;
  } kCases[] = {
      {"64-bit ids", int64, int64, int64},
      {"32-bit ids", int32, int32, int32},
      {"mixed widths", int64, int32, int32},
      {"a double 101", int32, int64, real},
  };
  std::vector<int64_t> want_ids;
  for (int64_t id = 100; id <= 112; ++id) want_ids.push_back(id);
  // 101 comes first because the $pull removes only ids below 100. The missing ids then follow in
  // NewPermissions order, skipping 101.
  const std::vector<int64_t> want_admin = {101, 100, 102, 103, 104, 105, 106,
                                           107, 108, 109, 110, 111, 112};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* collection : {"permissions", "roles"}) {
      ASSERT_TRUE(db::DeleteAll(collection, {}).ok());
    }
    // Clearing the log lets Lines count only this case's output.
    plain_.str("");
    for (const bsondoc::Value& id : {c.id_3(3), c.id_7(7), c.id_101(101)}) {
      ASSERT_TRUE(
          db::Upsert("permissions", std::nullopt, Document{{"id", id}, {"name", "p"}}).ok());
    }
    ASSERT_TRUE(db::Upsert("roles", std::nullopt,
                           Document{{"id", int64_t{1}},
                                    {"name", "Admin"},
                                    {"permissions", Array{c.id_3(3), c.id_7(7), c.id_101(101)}}})
                    .ok());
    // Role 2 holds only 5, which the $pull removes, leaving the empty array checked below.
    ASSERT_TRUE(db::Upsert("roles", std::nullopt,
                           Document{{"id", int64_t{2}}, {"permissions", Array{c.id_3(5)}}})
                    .ok());
    ASSERT_TRUE(ReplacePermissions().ok());
    EXPECT_EQ(Ids("permissions"), want_ids);
    EXPECT_EQ(AdminPermissions(), want_admin);
    EXPECT_EQ(*All("roles")[1].Find("permissions"), bsondoc::Value(Array{}));
    // 101 was stored already.
    EXPECT_EQ(Lines("The record you are trying to add already exists.\n"), 1);

    // Again: nothing more to remove or add, no id twice.
    ASSERT_TRUE(ReplacePermissions().ok());
    // The second run must add nothing, whatever width 101 was stored in.
    EXPECT_EQ(Ids("permissions"), want_ids);
    EXPECT_EQ(AdminPermissions(), want_admin);
  }
  // Permissions are sorted by id, so [0] is id 100, written by addNewPermissions.
  EXPECT_EQ(*All("permissions")[0].Find("name"), bsondoc::Value("view_events"));
}

TEST_F(MigrationsTest, NoAdminRoleChangesNoRole) {
  // With no role 1, the admin step returns Ok without creating a role. All 13 permissions are
  // still inserted.
  ASSERT_TRUE(ReplacePermissions().ok());
  EXPECT_TRUE(All("roles").empty());
  EXPECT_EQ(Ids("permissions").size(), 13u);
}

TEST_F(MigrationsTest, StepFailuresNameTheStep) {
  // A unique name refuses the first new permission.
  db::CreateIndex("permissions", {"name"}, true);
  ASSERT_TRUE(db::Upsert("permissions", std::nullopt,
                         Document{{"id", int64_t{500}}, {"name", "view_events"}})
                  .ok());
  // The conflict is on name, not id, so it is not reported as already-exists. The step fails, and
  // Failed logs the cause.
  apperrors::Status s = ReplacePermissions();
  EXPECT_EQ(s.message(),
            "The migration to add the new permissions with id 100 through 112 has failed.");
  EXPECT_THAT(plain_.str(), HasSubstr("duplicate"));

  // A role whose permissions are no list: the $pull fails.
  ASSERT_TRUE(db::DeleteAll("permissions", {}).ok());
  ASSERT_TRUE(
      db::Upsert("roles", std::nullopt, Document{{"id", int64_t{1}}, {"permissions", "all"}}).ok());
  // The empty permissions collection makes the first delete succeed, so the failure comes from the
  // roles update.
  s = ReplacePermissions();
  EXPECT_EQ(s.message(),
            "The migration to delete all old permissions with id less than 100 within roles has "
            "failed.");
}

}  // namespace
}  // namespace migrations
