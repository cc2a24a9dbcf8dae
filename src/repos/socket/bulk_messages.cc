/*
 * Keeps one bounded channel per event name, made on first use. Add looks up under the read lock,
 * creates under the write lock and sends with no lock held; Flush copies the channel list, then
 * drains each only as far as its size at that moment.
 */
#include "repos/socket/bulk_messages.h"

#include <utility>

namespace repos::socket {

void BulkMessages::Add(SocketMessage item) {
  std::shared_ptr<Queue> queue;
  {
    concurrency::ReaderLock lock(mu_);
    auto it = items_.find(item.event);
    if (it != items_.end()) queue = it->second;
  }
  if (!queue) {
    concurrency::WriterLock lock(mu_);
    if (closed_) return;
    // Another sender may have made the slot between the two locks, so an existing queue is kept.
    auto& slot = items_[item.event];
    if (!slot) slot = std::make_shared<Queue>(kQueueCapacity);
    queue = slot;
  }
  // A closed queue drops the item.
  (void)queue->Send(std::move(item));
}

void BulkMessages::Close() {
  concurrency::WriterLock lock(mu_);
  closed_ = true;
  for (auto& [name, queue] : items_) queue->Close();
}

void BulkMessages::Flush(const Sink& sink) {
  std::vector<std::shared_ptr<Queue>> queues;
  {
    concurrency::ReaderLock lock(mu_);
    queues.reserve(items_.size());
    for (const auto& [name, queue] : items_) queues.push_back(queue);
  }
  for (const auto& queue : queues) {
    const size_t count = queue->size();
    std::vector<SocketMessage> batch;
    batch.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      std::optional<SocketMessage> item = queue->TryReceive();
      if (!item) break;
      batch.push_back(std::move(*item));
    }
    if (!batch.empty()) sink(std::move(batch));
  }
}

}  // namespace repos::socket
