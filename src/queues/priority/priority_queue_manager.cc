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
                                                       std::chrono::seconds retry_delay) {
  PriorityQueueManager& manager = Table().Get(name);
  manager.Start(retry_count, retry_delay);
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
  return worker_.joinable();
}

void PriorityQueueManager::Start(int retry_count, std::chrono::seconds retry_delay) {
  concurrency::MutexLock lock(mu_);
  StopLocked();
  max_retry_count_ = retry_count;
  indicator_queue_ = std::make_unique<concurrency::Channel<Signal>>(kQueueCapacity);
  retry_ticker_ = std::make_unique<Ticker>(retry_delay);
  concurrency::Channel<Signal>& signals = *indicator_queue_;
  Ticker& ticker = *retry_ticker_;
  worker_ = std::thread([&signals] {
    while (signals.Receive()) {
      // No entries yet.
    }
  });
  retry_task_ = std::thread([&ticker] {
    while (ticker.WaitForTick()) {
      // No retries yet.
    }
  });
}

void PriorityQueueManager::Stop() {
  concurrency::MutexLock lock(mu_);
  StopLocked();
}

void PriorityQueueManager::StopLocked() {
  if (!worker_.joinable()) return;
  indicator_queue_->Close();
  retry_ticker_->Stop();
  worker_.join();
  retry_task_.join();
  indicator_queue_.reset();
  retry_ticker_.reset();
}

}  // namespace queues::priority
