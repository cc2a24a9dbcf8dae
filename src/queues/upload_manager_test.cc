#include "queues/upload_manager.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace queues
