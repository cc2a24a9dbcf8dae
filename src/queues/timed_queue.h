// The timed repeat queue: functions registered under names, and one ticker
// task that on every tick starts each function registered at that moment
// as a task of its own, without waiting for earlier runs, so one slow
// function delays neither the others nor the next tick. Runs of one
// function may overlap; a function that must not overlap guards itself.
// The service uses one process-wide queue through the free functions below.
// Safe for concurrent use. Lock order: lifecycle_mu_, then runs_mu_;
// functions_mu_ is never held with another lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "concurrency/clock.h"
#include "concurrency/mutex.h"
#include "concurrency/periodic_task.h"

namespace queues {

using TimedFunction = std::function<void()>;

class TimedQueue {
 public:
  // At most this many runs of one name at a time: a function that hangs
  // would otherwise add a thread every tick until the process runs out.
  static constexpr int kMaxRunsPerFunction = 16;

  TimedQueue() = default;
  ~TimedQueue();  // Stop()
  TimedQueue(const TimedQueue&) = delete;
  TimedQueue& operator=(const TimedQueue&) = delete;

  // Starts the ticker task; the first tick comes one period later on
  // `clock` (tests pass a fake one). A running queue is stopped first (see
  // Stop); registrations are kept.
  void Start(std::chrono::milliseconds period,
             concurrency::Clock& clock = concurrency::SystemClock())
      EXCLUDES(lifecycle_mu_, runs_mu_);

  // Registers `fn` under `key`, replacing a function registered under it;
  // logs "Added timed function" at debug level with the field "key".
  void Add(std::string key, TimedFunction fn) EXCLUDES(functions_mu_);

  // Removes the function registered under `key` (nothing registered is no
  // failure); logs "Deleted timed function" at debug level with "key".
  // A run already started goes on to its end.
  void Delete(std::string_view key) EXCLUDES(functions_mu_);

  // Stops the ticker: no run starts after this returns. Runs under way go
  // on to their end; the queue still holds them (Stop waits for them).
  void StopTicks() EXCLUDES(lifecycle_mu_);

  // Stops the ticker and waits for every run it started to end. The
  // registrations stay; Start may be called again.
  void Stop() EXCLUDES(lifecycle_mu_, runs_mu_);

 private:
  struct Run {
    std::string key;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void StartRuns() EXCLUDES(functions_mu_, runs_mu_);
  // Joins the runs that have ended.
  void ReapRuns() REQUIRES(runs_mu_);

  concurrency::Mutex functions_mu_;
  std::unordered_map<std::string, std::shared_ptr<const TimedFunction>> functions_
      GUARDED_BY(functions_mu_);

  concurrency::Mutex lifecycle_mu_;
  std::unique_ptr<concurrency::PeriodicTask> ticker_ GUARDED_BY(lifecycle_mu_);

  concurrency::Mutex runs_mu_ ACQUIRED_AFTER(lifecycle_mu_);
  std::list<Run> runs_ GUARDED_BY(runs_mu_);
};

// The process-wide queue (made on first use; start-up starts it once with
// a period of 2 seconds and registers the nine timed functions).
void StartTimedQueue(std::chrono::milliseconds period);
void AddTimedFunction(std::string key, TimedFunction fn);
void DeleteTimedFunction(std::string_view key);
// Tear-down: stops the process-wide ticker; runs under way are not waited
// for.
void StopTimedTicks();
// Tests: stops the process-wide ticker and waits for its runs.
void StopTimedQueue();

}  // namespace queues
