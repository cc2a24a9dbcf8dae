/*
 * Runs the task's loop: the thread sleeps on the clock until next_ or until the stop action sets
 * stopped_, runs the function without the lock, then moves next_ past now.
 */
#include "concurrency/periodic_task.h"

#include <algorithm>
#include <utility>

namespace concurrency {

PeriodicTask::PeriodicTask(std::chrono::nanoseconds period, std::function<void()> run, Clock& clock)
    : period_(std::max(period, std::chrono::nanoseconds(std::chrono::milliseconds(1)))),
      clock_(clock),
      next_(clock.Now() + period_),
      thread_([this, run = std::move(run)] { Loop(run); },
              [this] {
                MutexLock lock(mu_);
                stopped_ = true;
                cv_.SignalAll();
              }) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Stop() { thread_.Stop(); }

void PeriodicTask::Loop(const std::function<void()>& run) {
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!stopped_ && clock_.Now() < next_) clock_.WaitUntil(mu_, cv_, next_);
      // Checked after every wait, so a stop during a run ends the loop before another run.
      if (stopped_) return;
    }
    run();
    // Ticks that passed during the run are dropped; the next one keeps the
    // phase of the first.
    const Clock::TimePoint now = clock_.Now();
    // Example: period 10, next_ 20, now 45: 25/10 + 1 = 3 periods, so next_ becomes 50.
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }
}

}  // namespace concurrency
