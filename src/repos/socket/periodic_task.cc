/*
 * Runs the function on its own thread at period steps until the destructor flags stop and joins.
 */
#include "repos/socket/periodic_task.h"

#include <utility>

namespace repos::socket {

// thread_ is declared last, so mu_, cv_ and stopped_ exist before the loop starts.
PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<void()> run)
    : thread_([this, period, run = std::move(run)] { Loop(period, run); }) {}

PeriodicTask::~PeriodicTask() {
  {
    concurrency::MutexLock lock(mu_);
    stopped_ = true;
    cv_.SignalAll();
  }
  thread_.join();
}

void PeriodicTask::Loop(std::chrono::milliseconds period, const std::function<void()>& run) {
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      concurrency::MutexLock lock(mu_);
      while (!stopped_ && cv_.WaitUntil(mu_, next)) {
      }
      if (stopped_) return;
    }
    run();
    // Ticks missed during a long run are skipped, not caught up.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    // Period 50 ms, next at 100, run ending at 170: next becomes 150, already past, so it resets
    // to 220.
    if (next <= now) next = now + period;
  }
}

}  // namespace repos::socket
