/*
 * Checks the status holders' starting values, their set and read round trips, and the first-match
 * lookup of play counts. It also checks that concurrent readers see only whole values while a
 * writer changes them.
 */
#include "queues/status/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace queues::status {
namespace {

PlayCountsList Counts(std::vector<models::Play_Counts> counts) {
  return std::make_shared<const std::vector<models::Play_Counts>>(std::move(counts));
}

// The holders are process-wide, so the cases run in one test, in order.
TEST(StatusHoldersTest, InitialValuesThenSetsAndReads) {
  EXPECT_FALSE(GetIsRecording());
  EXPECT_EQ(GetCurrentlyUploadingEvent(), (models::CurrentEvent{"", ""}));
  EXPECT_EQ(GetPTUForEvent("E"), 0);
  EXPECT_EQ(GetPTUForEvent(""), 0);

  SetIsRecording(true);
  EXPECT_TRUE(GetIsRecording());
  SetIsRecording(false);
  EXPECT_FALSE(GetIsRecording());

  // The fourth field is unsynced_plays: E's two entries hold 3 and 9, F's holds 0, and the first
  // entry has an empty GUID.
  SetPTU(Counts({{"", 1, 0, 9}, {"E", 5, 2, 3}, {"F", 4, 4, 0}, {"E", 9, 0, 9}}));
  struct Case {
    const char* guid;
    int64_t want;
  };
  const Case kCases[] = {
      {"E", 3},            // the first of two entries
      {"F", 0}, {"e", 0},  // letter case matters
      {"", 0},             // even with an entry whose GUID is empty
      {"G", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.guid);
    EXPECT_EQ(GetPTUForEvent(c.guid), c.want);
  }

  SetCurrentlyUploadingEvent("E", "Game");
  EXPECT_EQ(GetCurrentlyUploadingEvent(), (models::CurrentEvent{"E", "Game"}));
  ClearCurrentlyUploadingEvent();
  EXPECT_EQ(GetCurrentlyUploadingEvent(), (models::CurrentEvent{"", ""}));
  EXPECT_EQ(GetPTUForEvent("E"), 3);  // clearing keeps the counts

  SetPTU(nullptr);
  EXPECT_EQ(GetPTUForEvent("E"), 0);
}

TEST(StatusHoldersTest, ConcurrentReadersAndWriters) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&stop] {
      // Four readers loop until the writer finishes its 2000 rounds, checking each value read
      // against what any single round stores.
      while (!stop.load()) {
        models::CurrentEvent e = GetCurrentlyUploadingEvent();
        // A reader never sees a half-written pair.
        if (!e.guid.empty()) {
          EXPECT_EQ(e.name, "name-" + e.guid);
        }
        int64_t n = GetPTUForEvent("E");
        EXPECT_TRUE(n == 0 || n == 7);
        GetIsRecording();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    std::string guid = std::to_string(i);
    SetCurrentlyUploadingEvent(guid, "name-" + guid);
    // Odd rounds store a one-entry list with 7 unsynced plays for E, even rounds store none, so
    // readers may only see 7 or 0.
    SetPTU(i % 2 ? Counts({{"E", 7, 0, 7}}) : nullptr);
    SetIsRecording(i % 2 == 0);
  }
  stop = true;
  for (auto& t : readers) t.join();
  // Puts every holder back to its starting value for any later test in this process.
  SetPTU(nullptr);
  ClearCurrentlyUploadingEvent();
  SetIsRecording(false);
}

}  // namespace
}  // namespace queues::status
