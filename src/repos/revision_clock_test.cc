#include "repos/revision_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/testing/session_fixture.h"

namespace repos {
namespace {

using bsondoc::Document;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kTick = 20ms;

class RevisionClockTest : public db::testing::SessionTest {
 protected:
  void TearDown() override {
    StopClock();
    SetFatalExitForTesting(nullptr);
    SessionTest::TearDown();
  }
  void StoreNumber(Document counter) {
    ASSERT_TRUE(db::Upsert("revisions", Document{{"id", int64_t{1}}}, counter).ok());
  }
  // The stored number, or -1 when there is none.
  double Stored() {
    Document doc;
    bool found = false;
    EXPECT_TRUE(db::Find("revisions", {{"id", int64_t{1}}}, &doc, &found).ok());
    if (!found) return -1;
    const bsondoc::Value* n = doc.Find("number");
    return n && n->double_if() ? *n->double_if() : -2;
  }
  // Waits (bounded) until the stored number reaches `at_least`.
  bool WaitForStored(double at_least) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stored() >= at_least) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(RevisionClockTest, ContinuesFromTheStoredNumberAcrossRestarts) {
  StoreNumber({{"id", int64_t{1}}, {"number", 41.0}});
  StartClock(kTick);
  // Before the first tick a stamp already lies above the stored number.
  EXPECT_EQ(CurrentRevision(), 42);
  ASSERT_TRUE(WaitForStored(43));
  StopClock();
  const double stopped_at = Stored();
  EXPECT_EQ(CurrentRevision(), stopped_at);
  std::this_thread::sleep_for(3 * kTick);
  EXPECT_EQ(Stored(), stopped_at);  // no tick after StopClock

  // A new start (as after a restart of the service) reads the stored number.
  StartClock(kTick);
  EXPECT_EQ(CurrentRevision(), stopped_at + 1);
  ASSERT_TRUE(WaitForStored(stopped_at + 2));
  StopClock();
  EXPECT_EQ(CurrentRevision(), Stored());
  EXPECT_THAT(TakeLog(), ::testing::IsEmpty());
}

TEST_F(RevisionClockTest, NewDatabaseStartsAtOneAndIntegerSeedsCount) {
  StartClock(kTick);
  EXPECT_EQ(CurrentRevision(), 1);
  ASSERT_TRUE(WaitForStored(1));
  StopClock();
  EXPECT_GE(Stored(), 1);

  // A stored integer or a number with a fraction (cut off) seeds too.
  StoreNumber({{"id", int64_t{1}}, {"number", int32_t{7}}});
  StartClock(kTick);
  EXPECT_EQ(CurrentRevision(), 8);
  StopClock();
  StoreNumber({{"id", int64_t{1}}, {"number", 9.75}});
  StartClock(kTick);
  EXPECT_EQ(CurrentRevision(), 10);
  StopClock();
}

TEST_F(RevisionClockTest, SecondStartChangesNothing) {
  StoreNumber({{"id", int64_t{1}}, {"number", 100.0}});
  StartClock(kTick);
  StoreNumber({{"id", int64_t{1}}, {"number", 500.0}});
  StartClock(kTick);  // ignored: the seed is not read again
  // The one running clock goes on from 100 and overwrites the 500.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Stored() >= 500 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  StopClock();
  EXPECT_GT(Stored(), 100);
  EXPECT_LT(Stored(), 500);
  EXPECT_EQ(Stored(), CurrentRevision());
}

TEST_F(RevisionClockTest, FailedStoreEndsTheClock) {
  // A unique number held by another document refuses the first store.
  db::CreateIndex("revisions", {"number"}, true);
  StoreNumber({{"id", int64_t{1}}, {"number", 41.0}});
  ASSERT_TRUE(
      db::Upsert("revisions", std::nullopt, Document{{"id", int64_t{2}}, {"number", 42.0}}).ok());
  std::promise<std::string> fatal;
  SetFatalExitForTesting([&fatal](const std::string& text) { fatal.set_value(text); });
  StartClock(kTick);
  auto text = fatal.get_future();
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(text.get(), HasSubstr("duplicate"));
  EXPECT_THAT(TakeLog(), HasSubstr("level=error msg=\"DB Upsert Failed "));
  EXPECT_EQ(Stored(), 41);
}

TEST_F(RevisionClockTest, UnreadableSeedIsFatal) {
  StoreNumber({{"id", int64_t{1}}, {"number", "many"}});
  std::string text;
  SetFatalExitForTesting([&text](const std::string& t) { text = t; });
  StartClock(kTick);
  EXPECT_EQ(text, "The stored revision number is not a number.");
}

// The default fatal exit: the plain line on standard error, then status 1.
TEST(RevisionClockDeathTest, FailedStoreExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string uri = db::testing::ServerUri();
  ASSERT_FALSE(uri.empty()) << "LV_TEST_MONGODB_URI is not set";
  const std::string database = db::testing::FreshDatabaseName("clockdeath");
  EXPECT_EXIT(
      {
        if (!db::InitializeSession({uri, database}).ok()) std::_Exit(3);
        db::CreateIndex("revisions", {"number"}, true);
        db::Upsert("revisions", std::nullopt, Document{{"id", int64_t{2}}, {"number", 1.0}})
            .IgnoreError();
        StartClock(kTick);
        std::this_thread::sleep_for(10s);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .*duplicate");
  db::testing::DropDatabase(uri, database);
}

}  // namespace
}  // namespace repos
