#include "queues/upload_manager.h"

#include <gtest/gtest.h>

#include "concurrency/testing/fake_clock.h"
#include "config/config.h"

namespace queues {
namespace {

// The tasks start, a second start is harmless, and stopping ends them
// without waiting for a retry tick.
TEST(UploadManagerTest, StartsAndStops) {
  InitUploadManager();
  InitUploadManager();
  StopUploadManager();
  StopUploadManager();
  InitUploadManager();
  StopUploadManager();
}

TEST(UploadManagerTest, RetriesTickEveryUploadRetryDelay) {
  concurrency::testing::FakeClock clock;
  const auto start = clock.Now();
  const auto period = std::chrono::seconds(config::Upload().RetryDelay);
  InitUploadManager(clock);
  EXPECT_EQ(start + period, clock.AwaitSleeper());
  clock.Advance(period);
  EXPECT_EQ(start + 2 * period, clock.AwaitSleeper());
  // The fake time stands still: only the stop ends the wait.
  StopUploadManager();
}

}  // namespace
}  // namespace queues
