// A periodic tick for one waiting task. Ticks fall on whole periods after
// the ticker was made; a tick that the task was too busy to take is dropped,
// not queued. Stop ends every wait at once.
// WaitForTick is called by one task only; Stop may be called from any task.
#pragma once

#include <chrono>

#include "concurrency/mutex.h"

namespace queues {

class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick. Returns false, at once, once Stop was called.
  bool WaitForTick() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

 private:
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;  // only the waiting task
  concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace queues
