#include "queues/events/event_upload.h"

#include <chrono>
#include <memory>
#include <thread>

#include "concurrency/mutex.h"
#include "queues/ticker.h"

namespace queues::events {
namespace {

// Seconds between ticks of the upload configuration.
constexpr std::chrono::seconds kUploadRetryDelay{5};

struct EventUploadQueue {
  concurrency::Mutex mu;
  std::unique_ptr<Ticker> ticker GUARDED_BY(mu);
  std::thread listener GUARDED_BY(mu);
};

EventUploadQueue& State() {
  static EventUploadQueue* queue =
      new EventUploadQueue();  // never destroyed: its task runs to the end
  return *queue;
}

void ListenEventUploadManager(Ticker& ticker) {
  while (ticker.WaitForTick()) {
    // No events to post yet.
  }
}

}  // namespace

void InitEventUploadManager() {
  EventUploadQueue& q = State();
  concurrency::MutexLock lock(q.mu);
  if (q.listener.joinable()) return;
  q.ticker = std::make_unique<Ticker>(kUploadRetryDelay);
  Ticker& ticker = *q.ticker;
  q.listener = std::thread([&ticker] { ListenEventUploadManager(ticker); });
}

void StopEventUploadManager() {
  EventUploadQueue& q = State();
  concurrency::MutexLock lock(q.mu);
  if (!q.listener.joinable()) return;
  q.ticker->Stop();
  q.listener.join();
  q.ticker.reset();
}

}  // namespace queues::events
