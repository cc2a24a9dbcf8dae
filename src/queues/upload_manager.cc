#include "queues/upload_manager.h"

#include <chrono>
#include <memory>

#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "concurrency/periodic_task.h"
#include "config/config.h"

namespace queues {
namespace {

struct Pipeline {
  // Guards the tasks' lifecycle (start, stop).
  concurrency::Mutex lifecycle_mu;
  concurrency::OwnedThread manager GUARDED_BY(lifecycle_mu);
  std::unique_ptr<concurrency::PeriodicTask> retry_manager GUARDED_BY(lifecycle_mu);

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

void ListenUploadRetryManager() {
  // Nothing to retry yet.
}

}  // namespace

void InitUploadManager(concurrency::Clock& clock) {
  Pipeline& p = State();
  concurrency::MutexLock lock(p.lifecycle_mu);
  if (p.manager.running()) return;
  {
    concurrency::MutexLock state_lock(p.mu);
    p.stopping = false;
  }
  p.retry_manager = std::make_unique<concurrency::PeriodicTask>(
      std::chrono::seconds(config::Upload().RetryDelay), ListenUploadRetryManager, clock);
  p.manager = concurrency::OwnedThread([&p] { ListenUploadManager(p); },
                                       [&p] {
                                         concurrency::MutexLock state_lock(p.mu);
                                         p.stopping = true;
                                         p.wake.SignalAll();
                                       });
}

void StopUploadManager() {
  Pipeline& p = State();
  concurrency::MutexLock lock(p.lifecycle_mu);
  p.manager.Stop();
  p.retry_manager.reset();
}

}  // namespace queues
