// Named download queues, one PriorityQueueManager per name, registered in
// one process-wide table. For now a queue only runs: its worker waits for
// item signals that nothing sends yet, and its retry task ticks every
// retry delay with nothing to retry. Entries, priorities and retries join
// when the download queues are built.
// Safe for concurrent use. Lock order: the table's lock, then a manager's.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "concurrency/channel.h"
#include "concurrency/clock.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "concurrency/periodic_task.h"

namespace queues::priority {

class PriorityQueueManager {
 public:
  // Signals waiting for the worker and failed items waiting for a retry.
  static constexpr size_t kQueueCapacity = 5000;

  // Returns the queue registered under `name`, registering a new one on the
  // first call for the name. Every call (re)starts it: new signal queue,
  // `retry_count` as the most retries of a failed item, a retry ticker
  // every `retry_delay` on `clock` (tests pass a fake one), and its worker
  // and retry tasks. `queue_size` is not used. No failure.
  static PriorityQueueManager& Initialize(const std::string& name, int queue_size, int retry_count,
                                          std::chrono::seconds retry_delay,
                                          concurrency::Clock& clock = concurrency::SystemClock());

  // Tear-down and tests: stops every registered queue's tasks and waits
  // for them. The queues stay registered.
  static void StopAll();

  PriorityQueueManager(const PriorityQueueManager&) = delete;
  PriorityQueueManager& operator=(const PriorityQueueManager&) = delete;

  const std::string& name() const { return name_; }
  int max_retry_count() const EXCLUDES(mu_);
  bool running() const EXCLUDES(mu_);

  // Stops this queue's worker and retry tasks and waits for them.
  void Stop() EXCLUDES(mu_);

 private:
  struct Signal {};

  explicit PriorityQueueManager(std::string name) : name_(std::move(name)) {}
  void Start(int retry_count, std::chrono::seconds retry_delay, concurrency::Clock& clock)
      EXCLUDES(mu_);
  void StopLocked() REQUIRES(mu_);

  const std::string name_;
  mutable concurrency::Mutex mu_;
  int max_retry_count_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<concurrency::Channel<Signal>> indicator_queue_ GUARDED_BY(mu_);
  concurrency::OwnedThread worker_ GUARDED_BY(mu_);
  std::unique_ptr<concurrency::PeriodicTask> retry_task_ GUARDED_BY(mu_);

  friend struct ManagerTable;
};

}  // namespace queues::priority
