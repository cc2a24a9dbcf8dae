#include "queues/upload_manager.h"

#include <chrono>
#include <memory>
#include <thread>

#include "concurrency/mutex.h"
#include "queues/ticker.h"

namespace queues {
namespace {

// Seconds between retry ticks of the upload configuration.
constexpr std::chrono::seconds kUploadRetryDelay{5};

struct Pipeline {
  // Guards the tasks' lifecycle (start, stop).
  concurrency::Mutex lifecycle_mu;
  std::unique_ptr<Ticker> retry_ticker GUARDED_BY(lifecycle_mu);
  std::thread manager GUARDED_BY(lifecycle_mu);
  std::thread retry_manager GUARDED_BY(lifecycle_mu);

  // What the manager waits on.
  concurrency::Mutex mu ACQUIRED_AFTER(lifecycle_mu);
  concurrency::CondVar wake;
  bool stopping GUARDED_BY(mu) = false;
};

Pipeline& State() {
  static Pipeline* pipeline = new Pipeline();  // never destroyed: its tasks run to the end
  return *pipeline;
}

void ListenUploadManager(Pipeline& p) {
  concurrency::MutexLock lock(p.mu);
  // No play is handed to the pipeline yet.
  while (!p.stopping) p.wake.Wait(p.mu);
}

void ListenUploadRetryManager(Ticker& ticker) {
  while (ticker.WaitForTick()) {
    // Nothing to retry yet.
  }
}

}  // namespace

void InitUploadManager() {
  Pipeline& p = State();
  concurrency::MutexLock lock(p.lifecycle_mu);
  if (p.manager.joinable()) return;
  {
    concurrency::MutexLock state_lock(p.mu);
    p.stopping = false;
  }
  p.retry_ticker = std::make_unique<Ticker>(kUploadRetryDelay);
  Ticker& ticker = *p.retry_ticker;
  p.manager = std::thread([&p] { ListenUploadManager(p); });
  p.retry_manager = std::thread([&ticker] { ListenUploadRetryManager(ticker); });
}

void StopUploadManager() {
  Pipeline& p = State();
  concurrency::MutexLock lock(p.lifecycle_mu);
  if (!p.manager.joinable()) return;
  {
    concurrency::MutexLock state_lock(p.mu);
    p.stopping = true;
    p.wake.SignalAll();
  }
  p.retry_ticker->Stop();
  p.manager.join();
  p.retry_manager.join();
  p.retry_ticker.reset();
}

}  // namespace queues
