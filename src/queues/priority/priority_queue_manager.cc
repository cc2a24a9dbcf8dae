/*
 * Runs named download queues, each a priority heap fed by Add and drained one item at a time by a
 * worker thread. Every accepted Add sends a signal. The worker's Listen takes each signal and runs
 * the heap's top item under the run lock; a failed item goes to the retry channel, which a
 * periodic task drains back onto the heap, or reports as failed once its retries run out or are no
 * longer allowed. Pause, DeleteForEvent and the counts rely on the lock order run lock, walk lock,
 * pause lock, and on signals being counted while paused and replayed by Resume. Start replaces a
 * manager's Run whole and stops the previous one after the swap.
 */
#include "queues/priority/priority_queue_manager.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.h"
#include "current_user/client_settings.h"
#include "logging/log.h"
#include "repos/api/online_status.h"
#include "repos/socket/message.h"
#include "repos/socket/socket_service.h"

namespace queues::priority {

// ---- the heap ---------------------------------------------------------------

int PriorityQueue::Len() const {
  concurrency::MutexLock lock(mu_);
  return static_cast<int>(items_.size());
}

// A linear scan using Equals, so duplicates are judged by value, not by pointer.
bool PriorityQueue::Find(const PQValue& value) const {
  concurrency::MutexLock lock(mu_);
  for (const auto& item : items_) {
    if (item->value->Equals(value)) return true;
  }
  return false;
}

int PriorityQueue::CountForEvent(const std::string& event_guid) const {
  concurrency::MutexLock lock(mu_);
  int n = 0;
  for (const auto& item : items_) {
    if (item->value->getIdentifier().event_guid == event_guid) ++n;
  }
  return n;
}

// An empty event_guid removes every item. Removed items get index -1; the rest are renumbered and
// re-heapified from the last parent down, for example with 5 kept items Down runs on 1, then on 0.
void PriorityQueue::DeleteForEvent(const std::string& event_guid) {
  concurrency::MutexLock lock(mu_);
  std::vector<std::shared_ptr<PQItem>> kept;
  for (auto& item : items_) {
    if (event_guid.empty() || item->value->getIdentifier().event_guid == event_guid) {
      item->index = -1;
    } else {
      kept.push_back(std::move(item));
    }
  }
  items_ = std::move(kept);
  for (size_t i = 0; i < items_.size(); ++i) items_[i]->index = static_cast<int>(i);
  for (size_t i = items_.size() / 2; i-- > 0;) Down(i);
}

void PriorityQueue::Push(std::shared_ptr<PQItem> item) {
  concurrency::MutexLock lock(mu_);
  PushLocked(std::move(item));
}

// Moves the root to the end, pops it and sifts the new root down; on an empty heap it returns
// null.
std::shared_ptr<PQItem> PriorityQueue::PopHighest() {
  concurrency::MutexLock lock(mu_);
  if (items_.empty()) return nullptr;
  Swap(0, items_.size() - 1);
  std::shared_ptr<PQItem> top = std::move(items_.back());
  items_.pop_back();
  top->index = -1;
  if (!items_.empty()) Down(0);
  return top;
}

// Rejects a value equal to one already queued. Non-urgent items take falling priorities, so they
// come out in the order added; urgent ones take 1, above all of them. Starting empty, A gets 0, B
// gets -1 and urgent C gets 1, so pops give C, A, B.
bool PriorityQueue::AddNew(std::shared_ptr<PQValue> value, bool urgent) {
  concurrency::MutexLock lock(mu_);
  for (const auto& item : items_) {
    if (item->value->Equals(*value)) return false;
  }
  if (items_.empty()) current_priority_ = 0;
  auto item = std::make_shared<PQItem>();
  item->value = std::move(value);
  item->priority = urgent ? 1 : current_priority_;
  // The counter drops for urgent adds too; it restarts at 0 only when an add finds the heap empty.
  --current_priority_;
  PushLocked(std::move(item));
  return true;
}

// Out-of-range indices compare false, so Down can test a missing right child without a bound
// check; the higher priority sorts first.
bool PriorityQueue::Less(size_t i, size_t j) const {
  if (i >= items_.size() || j >= items_.size()) return false;
  return items_[i]->priority > items_[j]->priority;
}

// Keeps each item's index equal to its slot.
void PriorityQueue::Swap(size_t i, size_t j) {
  std::swap(items_[i], items_[j]);
  items_[i]->index = static_cast<int>(i);
  items_[j]->index = static_cast<int>(j);
}

void PriorityQueue::Up(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    Swap(i, parent);
    i = parent;
  }
}

void PriorityQueue::Down(size_t i) {
  for (;;) {
    // Picks the higher-priority child and stops when neither child outranks i.
    const size_t left = 2 * i + 1;
    if (left >= items_.size()) return;
    size_t best = left;
    if (Less(left + 1, left)) best = left + 1;
    if (!Less(best, i)) return;
    Swap(i, best);
    i = best;
  }
}

// Appends at the end and sifts up; the caller holds mu_.
void PriorityQueue::PushLocked(std::shared_ptr<PQItem> item) {
  item->index = static_cast<int>(items_.size());
  items_.push_back(std::move(item));
  Up(items_.size() - 1);
}

// ---- environment ------------------------------------------------------------

QueueEnvironment DefaultQueueEnvironment() {
  QueueEnvironment environment;
  // Retries are allowed only while online and not in lanserver mode; RetryTick asks once per tick.
  environment.may_retry = [] {
    return repos::api::OnlineStatus().IsOnline() &&
           !current_user::ClientSettingsService().IsLanServerMode();
  };
  // Sends a progress message with the "Download Failed" text for the record's identifier.
  environment.send_failed = [](const helpers::ProgressObject& record) {
    repos::socket::SocketService{}.CreateMessageAndSend("progress", repos::socket::Info::Of(record),
                                                        "Download Failed", false, true);
  };
  return environment;
}

// ---- one start of a manager ---------------------------------------------------

struct PriorityQueueManager::Run {
  Run(int max_retry, QueueEnvironment env)
      : max_retry_count(max_retry), environment(std::move(env)) {}

  const int max_retry_count;
  const QueueEnvironment environment;
  // Both channels hold kQueueCapacity entries.
  concurrency::Channel<Signal> signals{kQueueCapacity};
  concurrency::Channel<std::shared_ptr<PQItem>> retries{kQueueCapacity};
  PriorityQueue heap;

  // The manager lock: the worker holds it for the whole run of an item.
  concurrency::SharedMutex run_mu;
  // The item the worker is running; null between runs.
  std::shared_ptr<PQItem> current GUARDED_BY(run_mu);

  // Walks of the retry list never interleave.
  concurrency::Mutex walk_mu ACQUIRED_AFTER(run_mu);

  concurrency::Mutex pause_mu ACQUIRED_AFTER(walk_mu);
  // pending counts the signals taken while paused, each one to be replayed by Resume.
  bool paused GUARDED_BY(pause_mu) = false;
  int pending GUARDED_BY(pause_mu) = 0;

  concurrency::OwnedThread worker;
  std::unique_ptr<concurrency::PeriodicTask> retry_task;

  // The channels are closed before the worker and the retry task are stopped.
  void Stop() {
    signals.Close();
    retries.Close();
    worker.Stop();
    if (retry_task) retry_task->Stop();
  }

  void Listen() {
    // A signal taken while paused is counted, not dropped, so no queued item is left without a
    // signal to run it.
    while (signals.Receive()) {
      {
        concurrency::MutexLock lock(pause_mu);
        if (paused) {
          ++pending;
          continue;
        }
      }
      ProcessNext();
    }
  }

  void ProcessNext() EXCLUDES(run_mu) {
    // A signal can find the heap empty once DeleteForEvent has removed its item; it is then just
    // consumed.
    if (heap.Len() == 0) return;
    concurrency::WriterLock lock(run_mu);
    {
      // A pause that began while this run waited for the lock holds it off.
      concurrency::MutexLock pause_lock(pause_mu);
      if (paused) {
        ++pending;
        return;
      }
    }
    // Null when the heap emptied while this waited for the run lock.
    std::shared_ptr<PQItem> item = heap.PopHighest();
    if (!item) return;
    current = item;
    // The run lock is held through the whole process call, so Pause, an urgent Add and the counts
    // wait for it to end.
    const apperrors::Status status = item->value->process();
    if (!status.ok()) {
      logging::WithFields({{"playGuid", logging::V(item->value->getIdentifier().play_guid)}})
          .Error("Error in Priority Queue process ", status.message());
      // retry_count counts failures; the item waits on the retry list until the next tick.
      ++item->retry_count;
      retries.Send(item);
    }
    current = nullptr;
  }

  // Runs while paused too: a worker that waits to hand a failed item to a
  // full list holds the run lock, and a pause (DeleteForEvent's) waits for
  // that lock, so only this drain can free them. Items go back onto the
  // heap under the walk lock, which DeleteForEvent holds for its removals:
  // none taken here escapes a removal by landing on the heap after it.
  void RetryTick() {
    // Asked once per tick, so every item taken in this tick gets the same answer.
    const bool may_retry = environment.may_retry();
    size_t requeued = 0;
    std::vector<std::shared_ptr<PQItem>> exhausted;
    {
      concurrency::MutexLock lock(walk_mu);
      // Only the items present at the start are taken, so the loop ends even while new failures
      // arrive.
      const size_t n = retries.size();
      for (size_t i = 0; i < n; ++i) {
        std::optional<std::shared_ptr<PQItem>> item = retries.TryReceive();
        if (!item) break;
        // With max_retry_count 3, an item failing for the fourth time has retry_count 4 and is
        // exhausted: one first run plus three retries.
        if (may_retry && (*item)->retry_count <= max_retry_count) {
          heap.Push(std::move(*item));
          ++requeued;
        } else {
          exhausted.push_back(std::move(*item));
        }
      }
    }
    // A signal whose item a removal took finds the heap without it.
    for (size_t i = 0; i < requeued; ++i) signals.Send(Signal{});
    // The failure reports go out after the walk lock is released.
    for (const auto& item : exhausted) Exhaust(*item);
  }

  // Reports the failure for the item's identifier through the environment; the item itself is then
  // dropped.
  void Exhaust(const PQItem& item) {
    logging::Error("Retry Queue max retry limit reached or no longer online");
    helpers::ProgressObject record;
    record.identifier = item.value->getIdentifier();
    environment.send_failed(record);
  }

  // Setting paused first keeps the worker from starting another item once the current one ends.
  void Pause() EXCLUDES(run_mu) {
    {
      concurrency::MutexLock lock(pause_mu);
      paused = true;
    }
    // Returns once no item runs: the worker holds this lock for a run.
    concurrency::WriterLock lock(run_mu);
  }

  bool IsPaused() EXCLUDES(pause_mu) {
    concurrency::MutexLock lock(pause_mu);
    return paused;
  }

  // Sends one signal per signal held back while paused, taking pending down one at a time under
  // the lock so a change made meanwhile is seen.
  void Resume() {
    int replay = 0;
    {
      concurrency::MutexLock lock(pause_mu);
      paused = false;
      replay = pending;
    }
    for (int i = 0; i < replay; ++i) {
      {
        concurrency::MutexLock lock(pause_mu);
        if (pending == 0) break;
        --pending;
      }
      signals.Send(Signal{});
    }
  }

  void DeleteForEvent(const std::string& event_guid) {
    // Pausing first waits out any running item, so none is processed or added to the retry list
    // while the removals run.
    Pause();
    std::vector<std::shared_ptr<PQItem>> kept;
    {
      // One walk with the heap's removal: the retry tick moves items from
      // the list to the heap only under this lock.
      concurrency::MutexLock lock(walk_mu);
      // An empty event_guid clears both the heap and the retry list.
      heap.DeleteForEvent(event_guid);
      const size_t n = retries.size();
      for (size_t i = 0; i < n; ++i) {
        std::optional<std::shared_ptr<PQItem>> item = retries.TryReceive();
        if (!item) break;
        if (event_guid.empty() || (*item)->value->getIdentifier().event_guid == event_guid) {
          continue;
        }
        kept.push_back(std::move(*item));
      }
      // The list had held these and more, so they fit again; the worker
      // adds none meanwhile (it is paused and idle).
      for (auto& item : kept) retries.TrySend(std::move(item));
    }
    Resume();
  }

  int CountForEvent(const std::string& event_guid) EXCLUDES(run_mu) {
    // The count is taken first; the read lock then makes the call wait until no item is running
    // before it returns.
    const int waiting = heap.CountForEvent(event_guid);
    concurrency::ReaderLock lock(run_mu);
    return waiting;
  }

  int CountPendingForEvent(const std::string& event_guid) EXCLUDES(run_mu, walk_mu) {
    // No run is under way while the read lock is held, so no failed item
    // is on its way to the retry list, and the walk lock keeps the retry
    // ticker from taking items meanwhile.
    concurrency::ReaderLock lock(run_mu);
    concurrency::MutexLock walk_lock(walk_mu);
    // The retry list is counted by taking its items out and putting them back in the same order.
    int pending = heap.CountForEvent(event_guid);
    std::vector<std::shared_ptr<PQItem>> kept;
    const size_t n = retries.size();
    for (size_t i = 0; i < n; ++i) {
      std::optional<std::shared_ptr<PQItem>> item = retries.TryReceive();
      if (!item) break;
      if ((*item)->value->getIdentifier().event_guid == event_guid) ++pending;
      kept.push_back(std::move(*item));
    }
    // Put back in their order; the list held them a moment ago, and the
    // worker adds none while the read lock is held.
    for (auto& item : kept) retries.TrySend(std::move(item));
    return pending;
  }

  void Add(std::shared_ptr<PQValue> value, bool urgent) EXCLUDES(run_mu) {
    // A duplicate is dropped with no signal sent.
    if (!heap.AddNew(std::move(value), urgent)) return;
    if (urgent) {
      // Returns once no item runs.
      concurrency::WriterLock lock(run_mu);
    }
    // One signal per accepted item, so the worker runs as many items as were added.
    signals.Send(Signal{});
  }
};

// ---- the table ----------------------------------------------------------------

struct ManagerTable {
  concurrency::Mutex mu;
  // Managers are never removed, so references handed out stay valid.
  std::map<std::string, std::unique_ptr<PriorityQueueManager>> managers GUARDED_BY(mu);

  // Creates the manager on the first use of a name; the table owns it.
  PriorityQueueManager& Get(const std::string& name) EXCLUDES(mu) {
    concurrency::MutexLock lock(mu);
    auto& slot = managers[name];
    if (!slot) slot.reset(new PriorityQueueManager(name));
    return *slot;
  }
  PriorityQueueManager* Find(const std::string& name) EXCLUDES(mu) {
    concurrency::MutexLock lock(mu);
    auto it = managers.find(name);
    return it == managers.end() ? nullptr : it->second.get();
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
                                                       concurrency::Clock& clock,
                                                       QueueEnvironment environment) {
  (void)queue_size;  // both queues hold kQueueCapacity, whatever the caller asks
  // Calling this again for a name replaces its Run and stops the old one.
  PriorityQueueManager& manager = Table().Get(name);
  manager.Start(retry_count, retry_delay, clock, std::move(environment));
  return manager;
}

void PriorityQueueManager::Add(const std::string& name, std::shared_ptr<PQValue> value,
                               bool urgent) {
  PriorityQueueManager* manager = Table().Find(name);
  // A name with no manager, or a manager never started, gets started with the configured retry
  // count and delay.
  std::shared_ptr<Run> run = manager ? manager->Current() : nullptr;
  if (!run) {
    const auto& download = config::Download();
    run = Initialize(name, static_cast<int>(kQueueCapacity), download.MaxRetryCount,
                     std::chrono::seconds(download.RetryDelay))
              .Current();
  }
  run->Add(std::move(value), urgent);
}

int PriorityQueueManager::CountForEvent(const std::string& name, const std::string& event_guid) {
  PriorityQueueManager* manager = Table().Find(name);
  std::shared_ptr<Run> run = manager ? manager->Current() : nullptr;
  // A name with no run counts 0.
  return run ? run->CountForEvent(event_guid) : 0;
}

int PriorityQueueManager::CountPendingForEvent(const std::string& name,
                                               const std::string& event_guid) {
  PriorityQueueManager* manager = Table().Find(name);
  std::shared_ptr<Run> run = manager ? manager->Current() : nullptr;
  return run ? run->CountPendingForEvent(event_guid) : 0;
}

void PriorityQueueManager::DeleteForEvent(const std::string& name, const std::string& event_guid) {
  PriorityQueueManager* manager = Table().Find(name);
  if (std::shared_ptr<Run> run = manager ? manager->Current() : nullptr) {
    run->DeleteForEvent(event_guid);
  }
}

void PriorityQueueManager::Pause(const std::string& name) {
  PriorityQueueManager* manager = Table().Find(name);
  if (std::shared_ptr<Run> run = manager ? manager->Current() : nullptr) run->Pause();
}

void PriorityQueueManager::Resume(const std::string& name) {
  PriorityQueueManager* manager = Table().Find(name);
  if (std::shared_ptr<Run> run = manager ? manager->Current() : nullptr) run->Resume();
}

// Stops each manager's current run, but the runs stay in place, so later calls reach stopped runs.
void PriorityQueueManager::StopAll() {
  for (PriorityQueueManager* manager : Table().All()) manager->Stop();
}

int PriorityQueueManager::max_retry_count() const {
  std::shared_ptr<Run> run = Current();
  return run ? run->max_retry_count : 0;
}

bool PriorityQueueManager::running() const {
  std::shared_ptr<Run> run = Current();
  // True only while the current run's worker thread is running.
  return run && run->worker.running();
}

size_t PriorityQueueManager::retry_size() const {
  std::shared_ptr<Run> run = Current();
  return run ? run->retries.size() : 0;
}

int PriorityQueueManager::waiting() const {
  std::shared_ptr<Run> run = Current();
  return run ? run->heap.Len() : 0;
}

bool PriorityQueueManager::paused() const {
  std::shared_ptr<Run> run = Current();
  return run && run->IsPaused();
}

// Copying the shared_ptr under the lock keeps the Run alive for the caller even if Start swaps it
// out.
std::shared_ptr<PriorityQueueManager::Run> PriorityQueueManager::Current() const {
  concurrency::MutexLock lock(lifecycle_mu_);
  return run_;
}

void PriorityQueueManager::Start(int retry_count, std::chrono::seconds retry_delay,
                                 concurrency::Clock& clock, QueueEnvironment environment) {
  // A missing callback falls back to its default; a supplied one is kept.
  QueueEnvironment defaults = DefaultQueueEnvironment();
  if (!environment.may_retry) environment.may_retry = std::move(defaults.may_retry);
  if (!environment.send_failed) environment.send_failed = std::move(defaults.send_failed);
  auto run = std::make_shared<Run>(retry_count, std::move(environment));
  Run* r = run.get();
  // Both tasks hold a raw pointer to the Run, and Start stops a replaced Run before releasing its
  // reference to it.
  r->worker = concurrency::OwnedThread([r] { r->Listen(); }, [r] { r->signals.Close(); });
  r->retry_task = std::make_unique<concurrency::PeriodicTask>(
      retry_delay, [r] { r->RetryTick(); }, clock);
  std::shared_ptr<Run> previous;
  {
    concurrency::MutexLock lock(lifecycle_mu_);
    previous = std::move(run_);
    run_ = std::move(run);
  }
  // The old run is stopped outside the lifecycle lock; callers that fetched it earlier still hold
  // it.
  if (previous) previous->Stop();
}

// Stops the current run without removing it, so Current still returns it.
void PriorityQueueManager::Stop() {
  std::shared_ptr<Run> run = Current();
  if (run) run->Stop();
}

}  // namespace queues::priority
