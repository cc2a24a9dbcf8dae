// A clock for tests that moves only when told to: Advance wakes every wait
// whose deadline it reaches, so a test runs a timer's ticks one by one
// without sleeping. AwaitSleeper tells when a timer has gone back to sleep
// and until when.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <list>
#include <optional>

#include "concurrency/clock.h"
#include "concurrency/mutex.h"

namespace concurrency::testing {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point.
  FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override EXCLUDES(mu_);
  void WaitUntil(Mutex& mu, CondVar& cv, TimePoint deadline) override REQUIRES(mu) EXCLUDES(mu_);

  // Moves the time forward by `by` and wakes every waiter.
  void Advance(std::chrono::nanoseconds by) EXCLUDES(mu_);

  // Waits (at most `bound` of real time) until some task waits for a
  // deadline after now, and returns the earliest such deadline; nullopt when
  // the bound passed first.
  std::optional<TimePoint> AwaitSleeper(std::chrono::milliseconds bound = std::chrono::seconds(10))
      EXCLUDES(mu_);

 private:
  struct Sleeper {
    Mutex* mu;
    CondVar* cv;
    TimePoint deadline;
    int being_woken = 0;  // Advance calls signalling it right now
  };

  mutable Mutex mu_;
  CondVar changed_;  // a sleeper came or went, or a wake-up ended
  TimePoint now_ GUARDED_BY(mu_);
  std::list<Sleeper*> sleepers_ GUARDED_BY(mu_);
};

}  // namespace concurrency::testing
