#include "queues/events/event_upload.h"

#include <gtest/gtest.h>

#include "concurrency/testing/fake_clock.h"
#include "config/config.h"

namespace queues::events {
namespace {

TEST(EventUploadManagerTest, StartsAndStops) {
  InitEventUploadManager();
  InitEventUploadManager();
  StopEventUploadManager();
  StopEventUploadManager();
  InitEventUploadManager();
  StopEventUploadManager();
}

TEST(EventUploadManagerTest, TicksEveryUploadRetryDelay) {
  concurrency::testing::FakeClock clock;
  const auto start = clock.Now();
  const auto period = std::chrono::seconds(config::Upload().RetryDelay);
  InitEventUploadManager(clock);
  EXPECT_EQ(start + period, clock.AwaitSleeper());
  clock.Advance(period);
  EXPECT_EQ(start + 2 * period, clock.AwaitSleeper());
  StopEventUploadManager();
}

}  // namespace
}  // namespace queues::events
