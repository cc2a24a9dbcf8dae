// The key/value storage use cases against the real database, and against
// it through a repository that fails chosen calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "apperrors/store_errors.h"
#include "contexts/local/delete_data/delete_data.h"
#include "contexts/local/retrieve_data/retrieve_data.h"
#include "contexts/local/store_data/store_data.h"
#include "db/testing/session_fixture.h"
#include "db/typed.h"
#include "models/bson_form.h"
#include "repos/db/local_storage_db.h"
#include "repos/db/testing/fail_on_nth_call.h"

namespace contexts::local {
namespace {

using delete_data::DeleteDataContext;
using retrieve_data::RetrieveDataContext;
using store_data::StoreDataContext;
using FailingStorage = repos::testing::FailOnNthCall<repos::db::LocalStorageRepository>;

// Stored reads the table through the database layer rather than through the contexts, so each test
// checks the rows that were really written.
class StorageTest : public ::db::testing::SessionTest {
 protected:
  std::vector<models::LocalStorage> Stored() {
    std::vector<models::LocalStorage> entries;
    // The empty filter matches every row of the table.
    EXPECT_TRUE(::db::Find(repos::db::kLocalStorageTable, {}, &entries).ok());
    return entries;
  }
};

// Two stores of one name and one of another must leave two rows, not three, with the name holding
// the later value.
TEST_F(StorageTest, StoringANameAgainKeepsOneEntryWithTheLastValue) {
  auto first = StoreDataContext{"signin.lastUsedUsername", "a@example.com"}.Run();
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(*first, (models::LocalStorage{"signin.lastUsedUsername", "a@example.com"}));
  auto second = StoreDataContext{"signin.lastUsedUsername", "b@example.com"}.Run();
  ASSERT_TRUE(second.ok()) << second.status().message();
  ASSERT_TRUE((StoreDataContext{"version.skip", "2.4.0"}.Run().ok()));

  EXPECT_EQ(Stored().size(), 2u);
  auto read = RetrieveDataContext{"signin.lastUsedUsername"}.Run();
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->value, "b@example.com");
  EXPECT_EQ(RetrieveDataContext{"version.skip"}.Run()->value, "2.4.0");
}

TEST_F(StorageTest, ANameNeverStoredIsNotFound) {
  ASSERT_TRUE((StoreDataContext{"version.skip", "2.4.0"}.Run().ok()));
  auto read = RetrieveDataContext{"vyn.version"}.Run();
  EXPECT_EQ(read.status(), apperrors::RecordNotFound());
  EXPECT_EQ(read.status().message(), "The record you were searching for was not found.");
  // A delete reports a missing name with the same status the read gives.
  EXPECT_EQ(DeleteDataContext{"vyn.version"}.Run(), apperrors::RecordNotFound());
  EXPECT_EQ(Stored().size(), 1u) << "a failed delete removes nothing";
}

TEST_F(StorageTest, EmptyNamesAndValuesAreOrdinaryEntries) {
  // The empty name and an empty value each go through store, read and delete like any other entry,
  // so the loop leaves the table empty.
  for (const auto& entry : {models::LocalStorage{"", ""}, models::LocalStorage{"vyn.build", ""}}) {
    SCOPED_TRACE("name \"" + entry.name + "\"");
    auto stored = StoreDataContext{entry.name, entry.value}.Run();
    ASSERT_TRUE(stored.ok()) << stored.status().message();
    EXPECT_EQ(*stored, entry);
    auto read = RetrieveDataContext{entry.name}.Run();
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(*read, entry);
    EXPECT_TRUE(DeleteDataContext{entry.name}.Run().ok());
    EXPECT_EQ(RetrieveDataContext{entry.name}.Run().status(), apperrors::RecordNotFound());
  }
  EXPECT_TRUE(Stored().empty());
}

// A caller that retries, as the background queues do: runs `attempt` until
// it succeeds, at most `limit` times; the last status and the attempts made.
struct Retried {
  apperrors::Status last;
  int attempts = 0;
};
// A first success stops at one attempt; with limit 2, an attempt that never succeeds leaves the
// second failure in last.
Retried RetryUpTo(int limit, const std::function<apperrors::Status()>& attempt) {
  Retried r;
  while (r.attempts < limit) {
    ++r.attempts;
    r.last = attempt();
    if (r.last.ok()) break;
  }
  return r;
}

TEST_F(StorageTest, AFailedCallChangesNothingAndARetryCompletesIt) {
  using Storage = const repos::db::LocalStorageRepository&;
  // Each case makes calls fail from the nth on, runs once expecting the plan's error, then retries
  // at most twice; want_attempts counts that first run too.
  const struct {
    const char* name;
    repos::testing::FailurePlan plan;
    std::function<apperrors::Status(Storage)> run;
    int want_attempts;
    apperrors::Status want_last;
    std::vector<models::LocalStorage> want_stored;
  } kCases[] = {
      {"a store refused once",
       {.nth = 2},
       [](Storage s) {
         // After one refusal, the retry stores 2 over the setup value 1.
         return StoreDataContext{"a", "2", s}.Run().status();
       },
       2,
       {},
       {{"a", "2"}}},
      {"a store whose answer was lost writes one entry",
       {.nth = 2, .answer_lost = true},
       [](Storage s) {
         // The lost answer means the first run's write took effect although it reported failure;
         // the retry writes the same value again, still one row.
         return StoreDataContext{"a", "2", s}.Run().status();
       },
       2,
       {},
       {{"a", "2"}}},
      {"a delete refused twice",
       {.nth = 2, .times = 2},
       [](Storage s) {
         // With times = 2 the first run and the first retry fail, and the delete of the setup
         // entry lands on the last try.
         return DeleteDataContext{"a", s}.Run();
       },
       3,
       {},
       {}},
      // The entry went with the lost answer: the retries meet "not found",
      // which a retrying caller has to take as done.
      {"a delete whose answer was lost",
       {.nth = 2, .answer_lost = true},
       [](Storage s) {
         return DeleteDataContext{"a", s}.Run();
       },
       3,
       apperrors::RecordNotFound(),
       {}},
      {"a read refused once",
       {.nth = 2},
       [](Storage s) {
         // A read changes nothing, so the setup row {"a", "1"} remains.
         return RetrieveDataContext{"a", s}.Run().status();
       },
       2,
       {},
       {{"a", "1"}}},
  };
  const repos::db::LocalStorageDb real;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case shares the table and the real repository, so the rows are cleared before each
    // case.
    ASSERT_TRUE(::db::DeleteAll(repos::db::kLocalStorageTable, {}).ok());
    // The wrapper around the real repository fails the calls its plan chooses.
    FailingStorage storage(real, c.plan);
    // This setup store is call 1, so nth = 2 makes the case's first run the failing call.
    ASSERT_TRUE((StoreDataContext{"a", "1", storage}.Run().ok()));  // call 1

    // The failing call gives the repository's error unchanged.
    apperrors::Status first = c.run(storage);
    EXPECT_EQ(c.plan.error, first);
    Retried retried = RetryUpTo(2, [&] { return c.run(storage); });
    // Example: the delete refused twice fails its first run and its first retry, then succeeds on
    // the second retry, so 1 + 2 = 3.
    EXPECT_EQ(c.want_attempts, 1 + retried.attempts);
    EXPECT_EQ(c.want_last, retried.last);
    EXPECT_THAT(Stored(), ::testing::UnorderedElementsAreArray(c.want_stored));
  }
}

}  // namespace
}  // namespace contexts::local
