// A function run on every tick of a period, on a thread that the task
// owns, from construction until Stop or destruction. Ticks fall on whole
// periods after construction; runs never overlap, and a tick that comes
// while a run is still under way is dropped, not queued. Stop ends the
// wait for the next tick at once.
// Construction, Stop and destruction from the owner; `run` runs alone on
// the task's thread and must not call Stop.
#pragma once

#include <chrono>
#include <functional>

#include "concurrency/clock.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"

namespace concurrency {

class PeriodicTask {
 public:
  // Starts the thread; the first tick comes one `period` (at least one
  // millisecond) after now on `clock`, which must outlive the task.
  PeriodicTask(std::chrono::nanoseconds period, std::function<void()> run,
               Clock& clock = SystemClock());
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask();  // Stop()

  // No run starts after this; returns once a run under way has ended and
  // the thread is joined. Later calls do nothing.
  void Stop() EXCLUDES(mu_);

 private:
  void Loop(const std::function<void()>& run) EXCLUDES(mu_);

  const std::chrono::nanoseconds period_;
  Clock& clock_;
  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  Clock::TimePoint next_;  // only the task's thread, after construction
  OwnedThread thread_;     // last: started once the rest is set
};

}  // namespace concurrency
