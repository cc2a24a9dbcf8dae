#include "queues/events/event_upload.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace queues::events
