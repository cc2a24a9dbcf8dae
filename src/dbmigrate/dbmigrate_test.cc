/*
 * Tests the migration Manager against a test database session. Each test rolls a list of
 * migrations through a fresh Manager on a copied session. It then checks which bodies ran, what
 * the migrations table holds, and what the plain log received; the log is captured in a string
 * stream between SetUp and TearDown.
 */
#include "dbmigrate/dbmigrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "db/testing/session_fixture.h"
#include "logging/plain_log.h"

namespace dbmigrate {
namespace {

using bsondoc::Document;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ManagerTest : public db::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Plain log lines go to plain_ so that TakePlain can inspect them; TearDown passes nullptr
    // before the session is torn down.
    logging::SetPlainLogOutputForTesting(&plain_);
  }
  void TearDown() override {
    logging::SetPlainLogOutputForTesting(nullptr);
    SessionTest::TearDown();
  }
  // Lists each stored record as "order name", sorted by order; for example, {order 20, name
  // "second"} gives "20 second". Both fields must be present with these types, or the dereferences
  // fail.
  std::vector<std::string> Recorded() {
    std::vector<Document> docs;
    EXPECT_TRUE(db::FindAndSort(kMigrationsTable, {}, &docs, {"order"}).ok());
    std::vector<std::string> out;
    for (const Document& d : docs) {
      out.push_back(std::to_string(*d.Find("order")->int64_if()) + " " +
                    *d.Find("name")->string_if());
    }
    return out;
  }
  // Returns the text logged so far and empties the buffer, so the next call sees only newer lines.
  std::string TakePlain() {
    std::string s = plain_.str();
    plain_.str("");
    return s;
  }
  // Each roll builds a new Manager, so a second roll of the same list tests the applied check
  // against the records the first roll left.
  apperrors::Status Roll(Migrations list) {
    auto conn = db::CopySession();
    EXPECT_TRUE(conn.ok());
    return NewManager(*conn, std::move(list)).RollForward();
  }

  std::ostringstream plain_;
};

TEST_F(ManagerTest, RunsPendingMigrationsOnceInAscendingOrder) {
  std::vector<std::string> ran;
  auto step = [&ran](std::string name) {
    return [&ran, name] {
      ran.push_back(name);
      return apperrors::Status::Ok();
    };
  };
  // Listed out of order, so the run order shows that the Manager sorts by order.
  Migrations list = {
      {30, "third", step("third")}, {1, "first", step("first")}, {20, "second", step("second")}};
  ASSERT_TRUE(Roll(list).ok());
  EXPECT_THAT(ran, ElementsAre("first", "second", "third"));
  EXPECT_THAT(Recorded(), ElementsAre("1 first", "20 second", "30 third"));
  std::string plain = TakePlain();
  EXPECT_LT(plain.find("Now running migration: first\n"), plain.find("migration: second\n"));
  // Exactly three timestamped lines, one "Now running migration" line per migration and nothing
  // else.
  EXPECT_THAT(plain, ::testing::MatchesRegex("([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} [^\n]*\n){3}"));

  // The second roll finds all three names recorded, so no body runs and nothing is logged.
  ran.clear();
  ASSERT_TRUE(Roll(list).ok());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(TakePlain(), "");
}

TEST_F(ManagerTest, FailureHaltsAndIsRetriedAtTheNextRoll) {
  int attempts = 0;
  bool later_ran = false;
  Migrations list = {
      {1, "flaky",
       [&attempts] {
         // Fails only on the first call, so the second roll succeeds where the first halted.
         return ++attempts == 1 ? apperrors::Status::Internal("first try fails")
                                : apperrors::Status::Ok();
       }},
      {2, "later",
       [&later_ran] {
         later_ran = true;
         return apperrors::Status::Ok();
       }},
  };
  apperrors::Status s = Roll(list);
  EXPECT_EQ(s.message(), "first try fails");
  EXPECT_FALSE(later_ran);
  // A failed body leaves no record, and the later migration is never reached.
  EXPECT_TRUE(Recorded().empty());
  EXPECT_THAT(TakePlain(),
              HasSubstr("Migrations halted due to the following error: first try fails\n"));

  ASSERT_TRUE(Roll(list).ok());
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(later_ran);
  EXPECT_THAT(Recorded(), ElementsAre("1 flaky", "2 later"));
}

TEST_F(ManagerTest, AppliedMeansARecordWithTheName) {
  // Stores a record with the same name but a different order (99 against 5), to show that the name
  // alone marks the migration applied.
  ASSERT_TRUE(db::Upsert(kMigrationsTable, std::nullopt,
                         Document{{"order", int64_t{99}}, {"name", "done before"}})
                  .ok());
  bool ran = false;
  ASSERT_TRUE(Roll({{5, "done before",
                     [&ran] {
                       ran = true;
                       return apperrors::Status::Ok();
                     }}})
                  .ok());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace dbmigrate
