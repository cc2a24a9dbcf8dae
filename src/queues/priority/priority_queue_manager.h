// Named download queues, one PriorityQueueManager per name in one
// process-wide table. Each runs its waiting items one at a time on its
// worker, highest priority first (items added in turn get 0, -1, -2 ...,
// so they run first in, first out; an urgent one gets 1), keeps failed
// items in a bounded retry list that a ticker drains every retry delay
// (paused or not), gives up an item after 1 + max-retries runs (at once
// while offline or in "lanserver" mode) with one "progress" message
// "Download Failed", and removes or counts an event's items. An item the
// tick takes from the list is back on the heap before a removal can look
// at the heap, so a removed event's items never come back.
// Safe for concurrent use. Lock order: the table's lock; a manager's
// lifecycle lock; its run lock (held by the worker for a whole run, the
// hand-over of a failed item included: the tick's drain, which no pause
// holds off, lets a hand-over to a full list end); its retry-walk lock;
// its heap lock; its pause lock. No other lock is held while a signal or
// retry item is sent, nor while a push message goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "concurrency/channel.h"
#include "concurrency/clock.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "concurrency/periodic_task.h"
#include "helpers/progress.h"
#include "models/downloads.h"

namespace queues::priority {

// An entry of a download queue.
class PQValue {
 public:
  virtual ~PQValue() = default;
  // Stops a run under way; nothing when none is.
  virtual void cancel() = 0;
  virtual models::DownloadIdentifier getIdentifier() const = 0;
  // The entry's whole work, on the calling task.
  virtual apperrors::Status process() = 0;
  // Same concrete type and equal fields.
  virtual bool Equals(const PQValue& other) const = 0;
};

struct PQItem {
  std::shared_ptr<PQValue> value;
  int32_t priority = 0;
  int index = -1;  // place in the heap; -1 once taken out
  int retry_count = 0;
};

// The waiting items as a max-heap on priority. Safe for concurrent use:
// every operation runs whole under the heap lock.
class PriorityQueue {
 public:
  int Len() const EXCLUDES(mu_);
  bool Find(const PQValue& value) const EXCLUDES(mu_);
  int CountForEvent(const std::string& event_guid) const EXCLUDES(mu_);
  // Removes the items of the event (all of them for ""); the others keep
  // their priorities and heap order.
  void DeleteForEvent(const std::string& event_guid) EXCLUDES(mu_);
  void Push(std::shared_ptr<PQItem> item) EXCLUDES(mu_);
  // The highest-priority item, or null when none waits.
  std::shared_ptr<PQItem> PopHighest() EXCLUDES(mu_);
  // Add's step: unless an equal value waits, pushes a new item whose
  // priority is the counter (1 when urgent), the counter restarting at 0
  // when nothing waits and going down by one. False for a duplicate.
  bool AddNew(std::shared_ptr<PQValue> value, bool urgent) EXCLUDES(mu_);

 private:
  bool Less(size_t i, size_t j) const REQUIRES(mu_);
  void Swap(size_t i, size_t j) REQUIRES(mu_);
  void Up(size_t i) REQUIRES(mu_);
  void Down(size_t i) REQUIRES(mu_);
  void PushLocked(std::shared_ptr<PQItem> item) REQUIRES(mu_);

  mutable concurrency::Mutex mu_;
  std::vector<std::shared_ptr<PQItem>> items_ GUARDED_BY(mu_);
  int32_t current_priority_ GUARDED_BY(mu_) = 0;
};

// What a manager reads of the rest of the service; the defaults are the
// online status, the application mode and the push hub.
struct QueueEnvironment {
  // Online, and the mode is not "lanserver": retries may run.
  std::function<bool()> may_retry;
  // Sends the exhaustion message of one item.
  std::function<void(const helpers::ProgressObject&)> send_failed;
};
QueueEnvironment DefaultQueueEnvironment();

class PriorityQueueManager {
 public:
  // Signals waiting for the worker and failed items waiting for a retry.
  static constexpr size_t kQueueCapacity = 5000;

  // Returns the queue registered under `name`, registering a new one on the
  // first call for the name. Every call (re)starts it empty: new signal
  // queue and retry list, `retry_count` as the most retries of a failed
  // item, a retry ticker every `retry_delay` on `clock` (tests pass a fake
  // one), and its worker and retry tasks. `queue_size` is not used.
  static PriorityQueueManager& Initialize(const std::string& name, int queue_size, int retry_count,
                                          std::chrono::seconds retry_delay,
                                          concurrency::Clock& clock = concurrency::SystemClock(),
                                          QueueEnvironment environment = {});

  // The operations find their queue by name. Add initialises an unknown
  // name (5000, the configured retries and delay); the others do nothing
  // on (and CountForEvent answers 0 for) a name never initialised.
  //
  // Offers an entry: nothing when an equal value waits; otherwise it is
  // pushed and one signal is sent (waiting while 5000 are queued). An
  // urgent Add returns only once no item is running.
  static void Add(const std::string& name, std::shared_ptr<PQValue> value, bool urgent);
  // The event's waiting items (not those in the retry list), once no item
  // is running.
  static int CountForEvent(const std::string& name, const std::string& event_guid);
  // The event's waiting items and those in the retry list, once no item is
  // running: what is still to be tried before the event's downloads end.
  static int CountPendingForEvent(const std::string& name, const std::string& event_guid);
  // Pauses, removes the event's items (every item for "") from the heap and
  // the retry list, and resumes; returns after a run under way has ended.
  static void DeleteForEvent(const std::string& name, const std::string& event_guid);
  static void Pause(const std::string& name);
  static void Resume(const std::string& name);

  // Tear-down and tests: stops every registered queue's tasks and waits
  // for them. The queues stay registered.
  static void StopAll();

  PriorityQueueManager(const PriorityQueueManager&) = delete;
  PriorityQueueManager& operator=(const PriorityQueueManager&) = delete;

  const std::string& name() const { return name_; }
  int max_retry_count() const EXCLUDES(lifecycle_mu_);
  bool running() const EXCLUDES(lifecycle_mu_);
  // Items now in the retry list.
  size_t retry_size() const EXCLUDES(lifecycle_mu_);
  // Items now waiting on the heap (not the one running).
  int waiting() const EXCLUDES(lifecycle_mu_);
  // Whether a pause (Pause's, or a removal's from its start) now holds the
  // worker off its next item.
  bool paused() const EXCLUDES(lifecycle_mu_);

  // Stops this queue's worker and retry tasks and waits for them.
  void Stop() EXCLUDES(lifecycle_mu_);

 private:
  struct Signal {};
  // One start's queues and tasks; replaced whole by the next start.
  struct Run;

  explicit PriorityQueueManager(std::string name) : name_(std::move(name)) {}
  void Start(int retry_count, std::chrono::seconds retry_delay, concurrency::Clock& clock,
             QueueEnvironment environment) EXCLUDES(lifecycle_mu_);
  std::shared_ptr<Run> Current() const EXCLUDES(lifecycle_mu_);

  const std::string name_;
  mutable concurrency::Mutex lifecycle_mu_;
  std::shared_ptr<Run> run_ GUARDED_BY(lifecycle_mu_);

  friend struct ManagerTable;
};

}  // namespace queues::priority
