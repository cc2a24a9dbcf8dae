// The time source of the service's timers: the monotonic clock in the
// service, a fake one in tests, so that periods are advanced rather than
// slept through.
// Implementations are safe for concurrent use.
#pragma once

#include <chrono>

#include "concurrency/mutex.h"

namespace concurrency {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Waits on `cv` with `mu` released until this clock reaches `deadline`,
  // `cv` is signalled, or spuriously; returns with `mu` held again. Callers
  // test their condition and Now() in a loop around it, as with any wait on
  // a condition variable.
  virtual void WaitUntil(Mutex& mu, CondVar& cv, TimePoint deadline) REQUIRES(mu) = 0;
};

// std::chrono::steady_clock. Process-wide, never destroyed.
Clock& SystemClock();

}  // namespace concurrency
