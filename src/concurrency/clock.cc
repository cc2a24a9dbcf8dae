/*
 * Provides the process-wide steady clock: SystemClock hands out one SteadyClock that reads
 * std::chrono::steady_clock and waits directly on the given condition variable.
 */
#include "concurrency/clock.h"

namespace concurrency {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(Mutex& mu, CondVar& cv, TimePoint deadline) override REQUIRES(mu) {
    cv.WaitUntil(mu, deadline);
  }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock* clock = new SteadyClock();  // timers may outlive static destruction
  return *clock;
}

}  // namespace concurrency
