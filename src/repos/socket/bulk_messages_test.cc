#include "repos/socket/bulk_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "repos/socket/periodic_task.h"

namespace repos::socket {
namespace {

SocketMessage Numbered(const std::string& event, int n) {
  return SocketMessage{event, Info::Json(std::to_string(n)), "", false, false};
}

TEST(BulkMessagesTest, FlushGathersEachEventNameInOrder) {
  BulkMessages bulk;
  bulk.Add(Numbered("progress", 1));
  bulk.Add(Numbered("export", 10));
  bulk.Add(Numbered("progress", 2));
  bulk.Add(Numbered("progress", 3));

  std::map<std::string, std::vector<SocketMessage>> flushed;
  int batches = 0;
  auto sink = [&](std::vector<SocketMessage> batch) {
    ++batches;
    flushed[batch.front().event] = std::move(batch);
  };
  bulk.Flush(sink);
  EXPECT_EQ(2, batches);
  EXPECT_EQ((std::vector<SocketMessage>{Numbered("progress", 1), Numbered("progress", 2),
                                        Numbered("progress", 3)}),
            flushed["progress"]);
  EXPECT_EQ(std::vector<SocketMessage>{Numbered("export", 10)}, flushed["export"]);

  // Emptied queues send nothing at the next flush.
  batches = 0;
  bulk.Flush(sink);
  EXPECT_EQ(0, batches);
  bulk.Add(Numbered("export", 11));
  bulk.Flush(sink);
  EXPECT_EQ(1, batches);
  EXPECT_EQ(std::vector<SocketMessage>{Numbered("export", 11)}, flushed["export"]);
}

TEST(BulkMessagesTest, SenderOfAFullQueueWaitsForTheFlush) {
  BulkMessages bulk;
  for (size_t i = 0; i < BulkMessages::kQueueCapacity; ++i) bulk.Add(Numbered("progress", 0));
  std::atomic<bool> added{false};
  std::thread sender([&] {
    bulk.Add(Numbered("progress", 1));
    added = true;
  });
  // A new name is not kept waiting by the full one.
  bulk.Add(Numbered("export", 2));
  EXPECT_FALSE(added.load());

  size_t taken = 0;
  bulk.Flush([&](std::vector<SocketMessage> batch) { taken += batch.size(); });
  sender.join();
  EXPECT_TRUE(added.load());
  EXPECT_EQ(BulkMessages::kQueueCapacity + 1, taken);
  bulk.Flush([&](std::vector<SocketMessage> batch) { taken += batch.size(); });
  EXPECT_EQ(BulkMessages::kQueueCapacity + 2, taken);
}

TEST(PeriodicTaskTest, RunsRepeatedlyUntilDestroyed) {
  std::atomic<int> runs{0};
  {
    PeriodicTask task(std::chrono::milliseconds(1), [&] { ++runs; });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs.load() < 3 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const int after = runs.load();
  EXPECT_GE(after, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(after, runs.load());
}

}  // namespace
}  // namespace repos::socket
