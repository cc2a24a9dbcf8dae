#include "net/internal/serving_loop.h"

#include <atomic>
#include <chrono>
#include <list>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/mutex.h"
#include "logging/log.h"

namespace net::internal {
namespace {

using Clock = std::chrono::steady_clock;

// A lane all of whose threads have been in handlers this long gets a
// standby thread.
constexpr std::chrono::milliseconds kBlockedFor{10};
// How often the watch looks, while any lane has a handler running.
constexpr std::chrono::milliseconds kWatchPeriod{5};
// Looks that find no handler running before the watch sleeps until one runs.
constexpr int kIdleLooksBeforeSleep = 200;
// How often a standby thread sees whether its lane still needs it.
constexpr std::chrono::milliseconds kStandbyCheck{10};
// Standby threads started beyond the count while handlers block (a frozen
// database holds one per request waiting on it). Each ends once its lane has
// a free thread again; the bound keeps a flood of such requests from taking
// every thread the system has.
constexpr size_t kMaxExtraThreads = 1024;

// A thread that leaves a lane may have deferred work to it (a job, a
// strand's next step): asio then queues that work without waking the
// lane's other threads, which may all wait for I/O. A no-op wakes one.
void WakeLane(asio::io_context& io) {
  asio::post(io, [] {});
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct ServingLoop::Shared {
  struct Lane {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::atomic<int> attached{0};  // threads running it
    std::atomic<int> busy{0};      // of them, the ones in a job
    // Since when every thread of the lane is in a job (ns; 0: not so).
    std::atomic<int64_t> blocked_since{0};
  };
  enum class Role { kOwner, kStandby, kWatch };
  struct Thread {
    std::thread thread;
    Role role = Role::kOwner;
    // The owner's lane, or the lane a standby thread helps (null while it
    // waits). Guarded by mu, except an owner's, which never changes.
    Lane* lane = nullptr;
    std::atomic<bool> in_job{false};
    bool done = false;  // has left its loop; guarded by mu
    // A standby beyond the count, ending once not needed; cleared when lent
    // (under mu, by the thread itself).
    bool extra = false;
    bool lent = false;  // serves one job for long, then ends; guarded by mu
  };

  explicit Shared(size_t workers, size_t standby) : standby_count(standby) {
    for (size_t i = 0; i < workers; ++i) lanes.push_back(std::make_unique<Lane>());
  }

  // Fixed from construction until ~ServingLoop, when no thread runs them.
  std::vector<std::unique_ptr<Lane>> lanes;
  const size_t standby_count;
  std::atomic<size_t> next_lane{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> handlers_stopped{false};
  std::atomic<bool> watch_armed{false};
  // The owner's hold, kept until no job runs (see Orphan).
  std::atomic<bool> orphaned{false};
  std::atomic<bool> orphan_released{false};
  // Jobs running, lent ones included. One count for the whole loop: what
  // lets the owner's hold go reads nothing that its end may destroy.
  std::atomic<int> jobs{0};

  concurrency::Mutex mu;
  concurrency::CondVar standby_cv;  // standby threads wait for a lane
  concurrency::CondVar watch_cv;    // the watch sleeps here while disarmed
  // List nodes stay put, so each thread keeps a pointer to its own.
  std::list<Thread> threads GUARDED_BY(mu);
  size_t extra_threads GUARDED_BY(mu) = 0;   // extra ones started, not yet done
  size_t ended_unjoined GUARDED_BY(mu) = 0;  // extra and lent ones done, not yet joined
  std::shared_ptr<void> orphan GUARDED_BY(mu);

  // The current thread's loop, entry and lane, while it is one of ours.
  static thread_local std::shared_ptr<Shared>* current;
  static thread_local Thread* current_thread;
  static thread_local Lane* current_lane;
  static thread_local bool retire;  // the thread ends after its job
  static thread_local bool lent;    // the running job's thread left its lane
  // What is to be destroyed once this thread is out of the io_context.
  static thread_local std::vector<std::function<void()>> deferred;
  static void RunDeferred();

  static void OwnerMain(std::shared_ptr<Shared> self, Thread* thread);
  static void StandbyMain(std::shared_ptr<Shared> self, Thread* thread);
  static void WatchMain(std::shared_ptr<Shared> self, Thread* thread);
  static void Finish(Shared& self, Thread* thread);

  bool SpawnLocked(const std::shared_ptr<Shared>& self, Role role, Lane* lane, bool extra = false)
      REQUIRES(mu);
  std::vector<std::thread> TakeDoneLocked() REQUIRES(mu);
  // Gives `lane` a standby thread unless it has a free thread. When every
  // standby thread is taken, an extra one is started for the lane, up to
  // kMaxExtraThreads; past that only with `must` (the caller is about to
  // wait for work of the lane, which would otherwise never come).
  void Attach(Lane& lane, const std::shared_ptr<Shared>& self, bool must);
  // Takes standby `thread` off `lane` unless the lane would be left without
  // a free thread; true when it was taken off.
  bool LeaveLane(Thread& thread, Lane& lane);
  void StartJob(Lane& lane);
  void EndJob(Lane& lane);
  // Lets the owner's hold go once orphaned and no job runs.
  void MaybeReleaseOrphan();
};

thread_local std::shared_ptr<ServingLoop::Shared>* ServingLoop::Shared::current = nullptr;
thread_local ServingLoop::Shared::Thread* ServingLoop::Shared::current_thread = nullptr;
thread_local ServingLoop::Shared::Lane* ServingLoop::Shared::current_lane = nullptr;
thread_local bool ServingLoop::Shared::retire = false;
thread_local bool ServingLoop::Shared::lent = false;
thread_local std::vector<std::function<void()>> ServingLoop::Shared::deferred;

void ServingLoop::Shared::RunDeferred() {
  // What a destruction defers again runs in the next round.
  while (!deferred.empty()) {
    std::vector<std::function<void()>> now;
    now.swap(deferred);
    for (auto& destroy : now) destroy();
  }
}

void ServingLoop::Shared::Finish(Shared& self, Thread* thread) {
  current = nullptr;
  current_thread = nullptr;
  current_lane = nullptr;
  concurrency::MutexLock lock(self.mu);
  thread->done = true;
  if (thread->extra) --self.extra_threads;
  if (thread->extra || thread->lent) {
    // Joined by the watch: until then its stack and what the thread kept
    // there stay mapped, tens of KiB each after a burst of WebSockets.
    ++self.ended_unjoined;
    self.watch_cv.Signal();
  }
}

void ServingLoop::Shared::OwnerMain(std::shared_ptr<Shared> self, Thread* thread) {
  current = &self;
  current_thread = thread;
  Lane& lane = *thread->lane;
  current_lane = &lane;
  while (!self->stopping.load()) {
    lane.io.run_one();
    // May destroy the loop's owner, which then stops the loop.
    RunDeferred();
    if (retire) {
      // The lane's new owner runs what this thread deferred. The lane is
      // there: the loop's end joins this thread (out of its job) before
      // the lanes go, unless this thread ended it (then it is stopping).
      if (!self->stopping.load()) WakeLane(lane.io);
      break;
    }
  }
  RunDeferred();
  Finish(*self, thread);
}

void ServingLoop::Shared::StandbyMain(std::shared_ptr<Shared> self, Thread* thread) {
  current = &self;
  current_thread = thread;
  while (!retire) {
    Lane* lane = nullptr;
    {
      concurrency::MutexLock lock(self->mu);
      while (!self->stopping.load() && thread->lane == nullptr) self->standby_cv.Wait(self->mu);
      if (self->stopping.load()) break;
      lane = thread->lane;
    }
    current_lane = lane;
    while (true) {
      lane->io.run_one_for(kStandbyCheck);
      RunDeferred();
      if (self->stopping.load()) break;
      if (retire) {
        WakeLane(lane->io);  // see WakeLane and OwnerMain
        break;
      }
      // Needed no more once the lane has another free thread. Decided
      // under mu, as EnterBlocking decides, so that a handler about to wait
      // for the lane sees either this thread still there or the lane short
      // of it.
      if (lane->attached.load() - lane->busy.load() >= 2 && self->LeaveLane(*thread, *lane)) {
        WakeLane(lane->io);  // see WakeLane; the lane is there, as for an owner
        break;
      }
    }
    current_lane = nullptr;
    if (self->stopping.load() || thread->extra) break;
  }
  RunDeferred();
  Finish(*self, thread);
}

void ServingLoop::Shared::WatchMain(std::shared_ptr<Shared> self, Thread* thread) {
  int idle_looks = 0;
  self->mu.Lock();
  while (!self->stopping.load()) {
    // Extra and lent threads that have ended are joined, so that what they
    // hold goes back.
    if (self->ended_unjoined > 0) {
      std::vector<std::thread> done = self->TakeDoneLocked();
      self->mu.Unlock();
      for (std::thread& t : done) t.join();
      self->mu.Lock();
      if (self->stopping.load()) break;
    }
    if (!self->watch_armed.load()) {
      self->watch_cv.Wait(self->mu);
      continue;
    }
    self->watch_cv.WaitFor(self->mu, kWatchPeriod);
    if (self->stopping.load()) break;
    self->mu.Unlock();
    bool any_busy = false;
    const int64_t now = NowNs();
    for (const auto& lane : self->lanes) {
      if (lane->busy.load() > 0) any_busy = true;
      const int64_t since = lane->blocked_since.load();
      if (since != 0 && now - since >= std::chrono::nanoseconds(kBlockedFor).count()) {
        self->Attach(*lane, self, /*must=*/false);
      }
    }
    if (any_busy) {
      idle_looks = 0;
    } else if (++idle_looks >= kIdleLooksBeforeSleep) {
      idle_looks = 0;
      self->watch_armed.store(false);
      // A job that started meanwhile saw the watch armed: look again.
      for (const auto& lane : self->lanes) {
        if (lane->busy.load() > 0) self->watch_armed.store(true);
      }
    }
    self->mu.Lock();
  }
  self->mu.Unlock();
  Finish(*self, thread);
}

bool ServingLoop::Shared::SpawnLocked(const std::shared_ptr<Shared>& self, Role role, Lane* lane,
                                      bool extra) {
  threads.emplace_back();
  Thread* entry = &threads.back();
  entry->role = role;
  entry->lane = lane;
  entry->extra = extra;
  try {
    switch (role) {
      case Role::kOwner:
        entry->thread = std::thread(OwnerMain, self, entry);
        break;
      case Role::kStandby:
        entry->thread = std::thread(StandbyMain, self, entry);
        break;
      case Role::kWatch:
        entry->thread = std::thread(WatchMain, self, entry);
        break;
    }
  } catch (const std::system_error& e) {
    logging::Error("http: cannot start a server thread: ", e.what());
    threads.pop_back();
    return false;
  }
  return true;
}

std::vector<std::thread> ServingLoop::Shared::TakeDoneLocked() {
  std::vector<std::thread> done;
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->done && it->thread.joinable()) {
      if (it->extra || it->lent) --ended_unjoined;
      done.push_back(std::move(it->thread));
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

void ServingLoop::Shared::Attach(Lane& lane, const std::shared_ptr<Shared>& self, bool must) {
  std::vector<std::thread> done;
  {
    concurrency::MutexLock lock(mu);
    if (stopping.load() || lane.attached.load() - lane.busy.load() > 0) return;
    // Not an extra thread: one without a lane has just left its lane, to end.
    for (Thread& thread : threads) {
      if (thread.role == Role::kStandby && thread.lane == nullptr && !thread.done && !thread.lent &&
          !thread.extra) {
        thread.lane = &lane;
        lane.attached.fetch_add(1);
        standby_cv.SignalAll();
        return;
      }
    }
    // Every standby thread is taken (handlers wait in calls that may not end
    // soon): one more stands in, so that requests that need no such call
    // are still served.
    if (!must && extra_threads >= kMaxExtraThreads) return;
    if (!SpawnLocked(self, Role::kStandby, &lane, /*extra=*/true)) return;
    ++extra_threads;
    lane.attached.fetch_add(1);
    done = TakeDoneLocked();
  }
  for (std::thread& t : done) t.join();
}

bool ServingLoop::Shared::LeaveLane(Thread& thread, Lane& lane) {
  {
    concurrency::MutexLock lock(mu);
    if (lane.attached.load() - lane.busy.load() < 2) return false;
    thread.lane = nullptr;
    lane.attached.fetch_sub(1);
  }
  // A job that started meanwhile, outside mu, may have seen this thread
  // still there and so not marked the lane blocked: one of the two sees
  // the other's count, and the watch then gives the lane a thread.
  if (lane.busy.load() >= lane.attached.load()) {
    int64_t none = 0;
    lane.blocked_since.compare_exchange_strong(none, NowNs());
  }
  return true;
}

void ServingLoop::Shared::StartJob(Lane& lane) {
  if (lane.busy.fetch_add(1) + 1 >= lane.attached.load()) {
    int64_t none = 0;
    lane.blocked_since.compare_exchange_strong(none, NowNs());
  }
  if (!watch_armed.load() && !watch_armed.exchange(true)) {
    concurrency::MutexLock lock(mu);
    watch_cv.Signal();
  }
}

void ServingLoop::Shared::EndJob(Lane& lane) {
  if (lane.busy.fetch_sub(1) - 1 < lane.attached.load()) lane.blocked_since.store(0);
}

ServingLoop::ServingLoop(size_t workers, size_t standby)
    : shared_(std::make_shared<Shared>(std::max<size_t>(1, workers), standby)) {}

ServingLoop::~ServingLoop() {
  Stop();
  // No thread runs a lane any more: their queued work (sessions) goes now,
  // while what it refers to is still there.
  shared_->lanes.clear();
}

asio::io_context& ServingLoop::NextLane() {
  const size_t i = shared_->next_lane.fetch_add(1, std::memory_order_relaxed);
  return shared_->lanes[i % shared_->lanes.size()]->io;
}

void ServingLoop::Start() {
  concurrency::MutexLock lock(shared_->mu);
  for (const auto& lane : shared_->lanes) {
    if (!shared_->SpawnLocked(shared_, Shared::Role::kOwner, lane.get())) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    lane->attached.fetch_add(1);
  }
  for (size_t i = 0; i < shared_->standby_count; ++i) {
    shared_->SpawnLocked(shared_, Shared::Role::kStandby, nullptr);
  }
  shared_->SpawnLocked(shared_, Shared::Role::kWatch, nullptr);
}

void ServingLoop::Shared::MaybeReleaseOrphan() {
  if (!orphaned.load() || orphan_released.load() || jobs.load() > 0) return;
  if (orphan_released.exchange(true)) return;
  std::shared_ptr<void> owner;
  {
    concurrency::MutexLock lock(mu);
    owner.swap(orphan);
  }
  // The owner's end may stop this loop; nothing of it is used after this.
}

bool ServingLoop::RunHandler(asio::io_context& io, std::function<void()> job,
                             bool keep_when_orphaned) {
  if (shared_->handlers_stopped.load()) return false;
  // Deferred: from the lane's own thread it runs there next, waking none.
  // The job refers to the loop without holding its owner: while any job
  // runs, the owner's own hold stays (Orphan).
  asio::defer(io, [shared = shared_.get(), job = std::move(job), keep_when_orphaned]() mutable {
    Shared::Lane* lane = Shared::current_lane;
    Shared::Thread* thread = Shared::current_thread;
    shared->jobs.fetch_add(1);
    const bool orphaned = shared->orphaned.load();
    if (orphaned && !keep_when_orphaned) {
      // The owner has gone: the job is dropped.
      shared->jobs.fetch_sub(1);
      job = nullptr;
      shared->MaybeReleaseOrphan();
      return;
    }
    if (lane != nullptr) shared->StartJob(*lane);
    // A job kept past the owner's end is not left running by the loop's
    // end: that end, which only what the job uses can start, waits for it.
    if (thread != nullptr && !orphaned) thread->in_job.store(true);
    Shared::lent = false;
    try {
      job();
    } catch (const std::exception& e) {
      logging::Error("http: a handler job failed: ", e.what());
    } catch (...) {
      logging::Error("http: a handler job failed");
    }
    job = nullptr;
    if (lane != nullptr && !Shared::lent) shared->EndJob(*lane);
    Shared::lent = false;
    if (thread != nullptr) thread->in_job.store(false);
    // The last use of the lane: once the count is down, the loop may go.
    shared->jobs.fetch_sub(1);
    shared->MaybeReleaseOrphan();
  });
  return true;
}

void ServingLoop::Orphan(std::shared_ptr<void> owner) {
  // Kept through this call: the last job may end the loop meanwhile.
  const std::shared_ptr<Shared> shared = shared_;
  {
    concurrency::MutexLock lock(shared->mu);
    shared->orphan = std::move(owner);
  }
  shared->orphaned.store(true);
  // May destroy this loop: nothing of it is used after this.
  shared->MaybeReleaseOrphan();
}

void ServingLoop::DestroyOutsideLoop(std::function<void()> destroy) {
  if (Shared::current != nullptr) {
    Shared::deferred.push_back(std::move(destroy));
  } else {
    destroy();
  }
}

void ServingLoop::StopHandlers() { shared_->handlers_stopped.store(true); }

void ServingLoop::Stop() {
  StopHandlers();
  shared_->stopping.store(true);
  for (const auto& lane : shared_->lanes) {
    lane->work.reset();
    lane->io.stop();
  }
  std::vector<std::thread> to_join;
  {
    concurrency::MutexLock lock(shared_->mu);
    shared_->standby_cv.SignalAll();
    shared_->watch_cv.SignalAll();
    for (Shared::Thread& t : shared_->threads) {
      if (!t.thread.joinable()) continue;
      if (t.in_job.load() || t.thread.get_id() == std::this_thread::get_id()) {
        // Possibly stuck in a handler: it ends on its own when it returns.
        t.thread.detach();
      } else {
        to_join.push_back(std::move(t.thread));
      }
    }
  }
  for (std::thread& t : to_join) t.join();
}

void ServingLoop::EnterBlocking() {
  if (Shared::current == nullptr || Shared::current_lane == nullptr) return;
  // Always looked at under mu (in Attach): a standby thread leaving the
  // lane decides under it too, so it cannot leave on a count read before
  // this job started.
  (*Shared::current)->Attach(*Shared::current_lane, *Shared::current, /*must=*/true);
}

void ServingLoop::LendCurrentThread() {
  if (Shared::current == nullptr || Shared::current_thread == nullptr ||
      Shared::current_lane == nullptr || Shared::retire) {
    return;
  }
  std::shared_ptr<Shared> shared = *Shared::current;
  Shared::Thread* thread = Shared::current_thread;
  Shared::Lane* lane = Shared::current_lane;
  std::vector<std::thread> done;
  {
    concurrency::MutexLock lock(shared->mu);
    if (shared->stopping.load()) return;
    if (thread->role == Shared::Role::kOwner) {
      // A new owner takes the lane; the count of its threads stays.
      if (!shared->SpawnLocked(shared, Shared::Role::kOwner, lane)) return;
    } else {
      // A standby thread of the count is replaced; an extra one was not
      // counted, so the pool grows by none.
      if (!thread->extra && !shared->SpawnLocked(shared, Shared::Role::kStandby, nullptr)) return;
      // Nor does a lent one count towards the extra threads' bound: it
      // serves its one job for as long as that lasts.
      if (thread->extra) {
        --shared->extra_threads;
        thread->extra = false;
      }
      thread->lane = nullptr;
      lane->attached.fetch_sub(1);
    }
    thread->lent = true;
    done = shared->TakeDoneLocked();
  }
  // This job no longer counts as one of the lane's.
  shared->EndJob(*lane);
  Shared::lent = true;
  Shared::retire = true;
  Shared::current_lane = nullptr;
  for (std::thread& t : done) t.join();
}

}  // namespace net::internal
