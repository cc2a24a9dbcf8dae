#include "queues/priority/priority_queue_manager.h"

#include <gtest/gtest.h>

#include "concurrency/testing/fake_clock.h"

namespace queues::priority {
namespace {

TEST(PriorityQueueManagerTest, OneQueuePerNameRestartedByEachInitialize) {
  using std::chrono::seconds;
  PriorityQueueManager& images = PriorityQueueManager::Initialize("imageQueue", 1, 2, seconds(3));
  PriorityQueueManager& videos = PriorityQueueManager::Initialize("videoQueue", 1, 2, seconds(3));
  EXPECT_NE(&images, &videos);
  EXPECT_EQ("imageQueue", images.name());
  EXPECT_TRUE(images.running());
  EXPECT_EQ(2, videos.max_retry_count());

  PriorityQueueManager& again = PriorityQueueManager::Initialize("videoQueue", 5000, 4, seconds(3));
  EXPECT_EQ(&videos, &again);
  EXPECT_EQ(4, videos.max_retry_count());
  EXPECT_TRUE(videos.running());

  PriorityQueueManager::StopAll();
  EXPECT_FALSE(images.running());
  EXPECT_FALSE(videos.running());
  EXPECT_EQ(&images, &PriorityQueueManager::Initialize("imageQueue", 1, 2, seconds(3)));
  EXPECT_TRUE(images.running());
  images.Stop();
}

TEST(PriorityQueueManagerTest, RetriesTickEveryRetryDelay) {
  concurrency::testing::FakeClock clock;
  const auto start = clock.Now();
  const std::chrono::seconds delay(3);
  PriorityQueueManager& queue = PriorityQueueManager::Initialize("retryQueue", 1, 2, delay, clock);
  EXPECT_EQ(start + delay, clock.AwaitSleeper());
  clock.Advance(delay);
  EXPECT_EQ(start + 2 * delay, clock.AwaitSleeper());
  queue.Stop();
  EXPECT_FALSE(queue.running());
}

}  // namespace
}  // namespace queues::priority
