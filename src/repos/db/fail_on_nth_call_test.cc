// The failing fake over the real repositories and the real database.
#include "repos/db/testing/fail_on_nth_call.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/testing/session_fixture.h"

namespace repos::testing {
namespace {

using LocalStorage = FailOnNthCall<repos::db::LocalStorageRepository>;

// The fixture provides the database that the real repositories under the fake use.
class FailOnNthCallTest : public ::db::testing::SessionTest {};

TEST_F(FailOnNthCallTest, FailsThePlannedCallsThenForwardsAgain) {
  // Each case stores v1 to v6 under one key through a fresh fake. A refused call never reaches the
  // store, so failing the sixth leaves v5. With answer_lost the write still lands while the caller
  // sees the error, so v6 remains.
  const struct {
    const char* name;
    FailurePlan plan;
    std::vector<bool> want_ok;  // of six stores of "v1" ... "v6"
    std::string want_stored;
  } kCases[] = {
      {"none", {.nth = 0}, {true, true, true, true, true, true}, "v6"},
      {"the first", {.nth = 1}, {false, true, true, true, true, true}, "v6"},
      {"the second", {.nth = 2}, {true, false, true, true, true, true}, "v6"},
      {"the last", {.nth = 6}, {true, true, true, true, true, false}, "v5"},
      {"three in a row", {.nth = 2, .times = 3}, {true, false, false, false, true, true}, "v6"},
      {"answers lost",
       {.nth = 5, .times = 2, .answer_lost = true},
       {true, true, true, true, false, false},
       "v6"},
  };
  const repos::db::LocalStorageDb real;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LocalStorage storage(real, c.plan);
    std::vector<bool> got_ok;
    for (int i = 1; i <= 6; ++i) {
      auto stored = storage.SetLocalStorage("k", "v" + std::to_string(i));
      got_ok.push_back(stored.ok());
      if (!stored.ok()) {
        EXPECT_EQ(c.plan.error, stored.status());
      }
    }
    EXPECT_EQ(c.want_ok, got_ok);
    // Every call is counted, refused ones included, so six per case.
    EXPECT_EQ(6, storage.calls());
    // nth 0 plans no failure; otherwise times failures, and the single-failure cases show times
    // defaults to 1.
    EXPECT_EQ(c.plan.nth == 0 ? 0 : c.plan.times, storage.failures());
    auto read = real.GetLocalStorage("k");
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(c.want_stored, read->value) << "a refused call never reaches the store";
  }
}

// Different operations share one counter. Calls 3 and 4 get the planned Unavailable error, and
// call 6 gets the real store's not-found because call 5 deleted the entry.
TEST_F(FailOnNthCallTest, CountsEveryOperationOnceWithItsOwnError) {
  const repos::db::LocalStorageDb real;
  const apperrors::Status down = apperrors::Status::Unavailable("the database went away");
  LocalStorage storage(real, {.nth = 3, .times = 2, .error = down});
  ASSERT_TRUE(storage.SetLocalStorage("k", "v").ok());     // 1
  ASSERT_TRUE(storage.GetLocalStorage("k").ok());          // 2
  EXPECT_EQ(down, storage.DeleteLocalStorage("k"));        // 3
  EXPECT_EQ(down, storage.GetLocalStorage("k").status());  // 4
  EXPECT_TRUE(storage.DeleteLocalStorage("k").ok());       // 5
  EXPECT_EQ(apperrors::Code::kNotFound,                    // 6: the real answer
            storage.GetLocalStorage("k").status().code());
  EXPECT_EQ(6, storage.calls());
  EXPECT_EQ(2, storage.failures());
}

TEST_F(FailOnNthCallTest, ConcurrentCallersShareOneCount) {
  // One session to count, so every forwarded call answers 1.
  ASSERT_TRUE(::db::Upsert(repos::db::kSessionsCollection, std::nullopt,
                           ::db::Document{{"email", "coach@example.com"}, {"token", "t"}})
                  .ok());
  const repos::db::SessionsDb real;
  // Calls 10 to 14 of the shared count fail, whichever thread makes them.
  FailOnNthCall<repos::db::SessionsRepository> sessions(real, {.nth = 10, .times = 5});
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 25;
  std::vector<int> failed(kThreads, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto count = sessions.CountSessions("coach@example.com", "t");
        if (!count.ok()) {
          ++failed[t];
        } else {
          EXPECT_EQ(1, *count);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  int total_failed = 0;
  for (int f : failed) total_failed += f;
  // The failures summed over threads equal the planned five, and all one hundred calls are counted
  // once.
  EXPECT_EQ(5, total_failed);
  EXPECT_EQ(5, sessions.failures());
  EXPECT_EQ(kThreads * kCallsEach, sessions.calls());
}

}  // namespace
}  // namespace repos::testing
