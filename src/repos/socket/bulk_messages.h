// The bulk buffer: push messages gathered per event name, flushed as one
// bulk frame per name. The process-wide buffer (socket_service.h) is
// flushed every 50 milliseconds.
// Safe for concurrent use: any number of senders, one flushing task.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "concurrency/channel.h"
#include "concurrency/mutex.h"
#include "repos/socket/message.h"

namespace repos::socket {

class BulkMessages {
 public:
  using Sink = std::function<void(std::vector<SocketMessage>)>;
  static constexpr size_t kQueueCapacity = 1000;

  BulkMessages() = default;
  BulkMessages(const BulkMessages&) = delete;
  BulkMessages& operator=(const BulkMessages&) = delete;

  // Queues `item` under its event name; waits while that name holds
  // kQueueCapacity messages. Drops it once the buffer is closed.
  void Add(SocketMessage item) EXCLUDES(mu_);

  // Drops every later message and ends every wait in Add at once (the
  // flushing task is gone). Messages queued before still flush.
  void Close() EXCLUDES(mu_);

  // For each event name: takes the messages queued at this moment, in
  // order, and hands them to `sink` as one list; names without messages
  // are skipped. Messages added meanwhile wait for the next flush.
  void Flush(const Sink& sink) EXCLUDES(mu_);

 private:
  using Queue = concurrency::Channel<SocketMessage>;

  // Read lock: look-ups; write lock: a new name. A sender waiting on a full
  // queue holds no lock, so the flush is never kept from draining it.
  concurrency::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace repos::socket
