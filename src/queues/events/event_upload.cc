#include "queues/events/event_upload.h"

#include <chrono>
#include <memory>

#include "concurrency/mutex.h"
#include "concurrency/periodic_task.h"
#include "config/config.h"

namespace queues::events {
namespace {

struct EventUploadQueue {
  concurrency::Mutex mu;
  std::unique_ptr<concurrency::PeriodicTask> listener GUARDED_BY(mu);
};

EventUploadQueue& State() {
  static EventUploadQueue* queue =
      new EventUploadQueue();  // never destroyed: its task runs to the end
  return *queue;
}

void ListenEventUploadManager() {
  // No events to post yet.
}

}  // namespace

void InitEventUploadManager(concurrency::Clock& clock) {
  EventUploadQueue& q = State();
  concurrency::MutexLock lock(q.mu);
  if (q.listener) return;
  q.listener = std::make_unique<concurrency::PeriodicTask>(
      std::chrono::seconds(config::Upload().RetryDelay), ListenEventUploadManager, clock);
}

void StopEventUploadManager() {
  EventUploadQueue& q = State();
  concurrency::MutexLock lock(q.mu);
  q.listener.reset();
}

}  // namespace queues::events
