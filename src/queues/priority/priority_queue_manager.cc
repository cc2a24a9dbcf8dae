#include "queues/priority/priority_queue_manager.h"

#include <map>
#include <vector>

namespace queues::priority {

struct ManagerTable {
  concurrency::Mutex mu;
  // Managers are never removed, so references handed out stay valid.
  std::map<std::string, std::unique_ptr<PriorityQueueManager>> managers GUARDED_BY(mu);

  PriorityQueueManager& Get(const std::string& name) EXCLUDES(mu) {
    concurrency::MutexLock lock(mu);
    auto& slot = managers[name];
    if (!slot) slot.reset(new PriorityQueueManager(name));
    return *slot;
  }
  std::vector<PriorityQueueManager*> All() EXCLUDES(mu) {
    concurrency::MutexLock lock(mu);
    std::vector<PriorityQueueManager*> all;
    for (auto& [name, manager] : managers) all.push_back(manager.get());
    return all;
  }
};

namespace {

ManagerTable& Table() {
  static ManagerTable* table = new ManagerTable();  // never destroyed: its tasks run to the end
  return *table;
}

}  // namespace

PriorityQueueManager& PriorityQueueManager::Initialize(const std::string& name, int queue_size,
                                                       int retry_count,
                                                       std::chrono::seconds retry_delay,
                                                       concurrency::Clock& clock) {
  PriorityQueueManager& manager = Table().Get(name);
  manager.Start(retry_count, retry_delay, clock);
  return manager;
}

void PriorityQueueManager::StopAll() {
  for (PriorityQueueManager* manager : Table().All()) manager->Stop();
}

int PriorityQueueManager::max_retry_count() const {
  concurrency::MutexLock lock(mu_);
  return max_retry_count_;
}

bool PriorityQueueManager::running() const {
  concurrency::MutexLock lock(mu_);
  return worker_.running();
}

void PriorityQueueManager::Start(int retry_count, std::chrono::seconds retry_delay,
                                 concurrency::Clock& clock) {
  concurrency::MutexLock lock(mu_);
  StopLocked();
  max_retry_count_ = retry_count;
  indicator_queue_ = std::make_unique<concurrency::Channel<Signal>>(kQueueCapacity);
  concurrency::Channel<Signal>& signals = *indicator_queue_;
  worker_ = concurrency::OwnedThread(
      [&signals] {
        while (signals.Receive()) {
          // No entries yet.
        }
      },
      [&signals] { signals.Close(); });
  retry_task_ = std::make_unique<concurrency::PeriodicTask>(
      retry_delay,
      [] {
        // No retries yet.
      },
      clock);
}

void PriorityQueueManager::Stop() {
  concurrency::MutexLock lock(mu_);
  StopLocked();
}

void PriorityQueueManager::StopLocked() {
  worker_.Stop();
  retry_task_.reset();
  indicator_queue_.reset();
}

}  // namespace queues::priority
