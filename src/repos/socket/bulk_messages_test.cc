/*
 * Checks the bulk buffer through its public calls: order per event name, no batch for an emptied
 * name, a sender on a full name waiting for a flush while other names go on, and Close releasing
 * that sender and dropping later messages.
 */
#include "repos/socket/bulk_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
  // Each batch is keyed by its first message's event, since a batch holds one name; the call count
  // shows that empty names are skipped.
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
  // 1000 progress plus 1 export. The sender's message lands only once the drain frees a slot, past
  // the size read at the start, so it waits for the second flush and the total becomes 1002.
  EXPECT_EQ(BulkMessages::kQueueCapacity + 1, taken);
  bulk.Flush([&](std::vector<SocketMessage> batch) { taken += batch.size(); });
  EXPECT_EQ(BulkMessages::kQueueCapacity + 2, taken);
}

TEST(BulkMessagesTest, CloseReleasesWaitingSendersAndDropsLaterMessages) {
  BulkMessages bulk;
  bulk.Add(Numbered("export", 1));
  for (size_t i = 0; i < BulkMessages::kQueueCapacity; ++i) bulk.Add(Numbered("progress", 0));
  std::thread sender([&] { bulk.Add(Numbered("progress", 1)); });  // waits: the name is full
  bulk.Close();
  sender.join();
  bulk.Add(Numbered("export", 2));
  bulk.Add(Numbered("new name", 3));
  // What was queued before still flushes; nothing added after.
  std::map<std::string, size_t> flushed;
  bulk.Flush(
      [&](std::vector<SocketMessage> batch) { flushed[batch.front().event] += batch.size(); });
  // The released sender's message and both later adds are dropped: export keeps its first message,
  // progress its 1000, and the new name never gets a queue.
  EXPECT_EQ(
      (std::map<std::string, size_t>{{"export", 1}, {"progress", BulkMessages::kQueueCapacity}}),
      flushed);
}

}  // namespace
}  // namespace repos::socket
