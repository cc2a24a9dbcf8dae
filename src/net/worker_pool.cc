#include "net/internal/worker_pool.h"

#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/mutex.h"
#include "logging/log.h"

namespace net::internal {

struct WorkerPool::State {
  struct Worker {
    std::thread thread;
    bool busy = false;  // running a job
    bool lent = false;  // ends after its job
    bool done = false;  // has left its loop; joinable at once
  };

  concurrency::Mutex mu;
  concurrency::CondVar cv;
  std::deque<std::function<void()>> jobs GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::shared_ptr<void> keep_alive GUARDED_BY(mu);
  // List nodes stay put, so each thread keeps a pointer to its own.
  std::list<Worker> workers GUARDED_BY(mu);

  // Starts one more thread. False when the system has none to give.
  bool SpawnLocked(const std::shared_ptr<State>& self) REQUIRES(mu);
  // Moves out the threads that have ended, to be joined without the lock.
  std::vector<std::thread> TakeDoneLocked() REQUIRES(mu);
  static void Run(std::shared_ptr<State> state, Worker* self);

  // The pool and worker entry of the current thread, while it is a worker.
  static thread_local std::shared_ptr<State>* current_state;
  static thread_local Worker* current_worker;
};

thread_local std::shared_ptr<WorkerPool::State>* WorkerPool::State::current_state = nullptr;
thread_local WorkerPool::State::Worker* WorkerPool::State::current_worker = nullptr;

void WorkerPool::State::Run(std::shared_ptr<State> state, Worker* self) {
  current_state = &state;
  current_worker = self;
  state->mu.Lock();
  while (true) {
    while (!state->stopping && state->jobs.empty()) state->cv.Wait(state->mu);
    if (state->stopping) break;
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    std::shared_ptr<void> hold = state->keep_alive;
    self->busy = true;
    state->mu.Unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logging::Error("http: a worker job failed: ", e.what());
    } catch (...) {
      logging::Error("http: a worker job failed");
    }
    job = nullptr;
    // May be the last hold on the server, whose end stops this pool.
    hold.reset();
    state->mu.Lock();
    self->busy = false;
    if (self->lent) break;
  }
  self->done = true;
  state->mu.Unlock();
  current_state = nullptr;
  current_worker = nullptr;
}

bool WorkerPool::State::SpawnLocked(const std::shared_ptr<State>& self) {
  workers.emplace_back();
  Worker* worker = &workers.back();
  try {
    worker->thread = std::thread(Run, self, worker);
  } catch (const std::system_error& e) {
    logging::Error("http: cannot start a worker thread: ", e.what());
    workers.pop_back();
    return false;
  }
  return true;
}

std::vector<std::thread> WorkerPool::State::TakeDoneLocked() {
  std::vector<std::thread> done;
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done) {
      done.push_back(std::move(it->thread));
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

WorkerPool::WorkerPool(size_t threads, std::shared_ptr<void> keep_alive)
    : size_(std::max<size_t>(1, threads)), state_(std::make_shared<State>()) {
  concurrency::MutexLock lock(state_->mu);
  state_->keep_alive = std::move(keep_alive);
  for (size_t i = 0; i < size_; ++i) {
    if (!state_->SpawnLocked(state_)) break;
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> job) {
  concurrency::MutexLock lock(state_->mu);
  if (state_->stopping || state_->workers.empty()) return false;
  state_->jobs.push_back(std::move(job));
  state_->cv.Signal();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::shared_ptr<void> keep_alive;
  std::vector<std::thread> to_join;
  {
    concurrency::MutexLock lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    keep_alive = std::move(state_->keep_alive);
    state_->cv.SignalAll();
    for (State::Worker& worker : state_->workers) {
      if (!worker.thread.joinable()) continue;
      if (worker.busy || worker.thread.get_id() == std::this_thread::get_id()) {
        // Possibly stuck in a handler: it ends on its own when it returns.
        worker.thread.detach();
      } else {
        to_join.push_back(std::move(worker.thread));
      }
    }
  }
  // Idle threads see `stopping` and end at once.
  for (std::thread& t : to_join) t.join();
  dropped.clear();
}

void WorkerPool::LendCurrentThread() {
  if (State::current_state == nullptr || State::current_worker == nullptr) return;
  std::shared_ptr<State> state = *State::current_state;
  State::Worker* const self = State::current_worker;
  std::vector<std::thread> done;
  {
    concurrency::MutexLock lock(state->mu);
    if (self->lent || state->stopping) return;
    if (!state->SpawnLocked(state)) return;
    self->lent = true;
    done = state->TakeDoneLocked();
  }
  for (std::thread& t : done) t.join();
}

}  // namespace net::internal
