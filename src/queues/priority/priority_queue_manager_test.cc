#include "queues/priority/priority_queue_manager.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace queues::priority
