#include "concurrency/testing/fake_clock.h"

#include <algorithm>
#include <vector>

namespace concurrency::testing {

FakeClock::FakeClock() : now_(TimePoint() + std::chrono::hours(1000)) {}

Clock::TimePoint FakeClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

// A waiter registers while it holds its own mutex, and Advance signals it
// holding that mutex too, so a wake-up cannot slip between the waiter's
// test of the time and its wait. Advance takes the waiter's mutex without
// holding mu_, so the waiter leaves only once no Advance is signalling it:
// its mutex and condition variable stay valid meanwhile.
void FakeClock::WaitUntil(Mutex& mu, CondVar& cv, TimePoint deadline) {
  Sleeper self{&mu, &cv, deadline};
  {
    MutexLock lock(mu_);
    if (now_ >= deadline) return;
    sleepers_.push_back(&self);
    changed_.SignalAll();
  }
  cv.Wait(mu);
  mu.Unlock();
  {
    MutexLock lock(mu_);
    while (self.being_woken > 0) changed_.Wait(mu_);
    sleepers_.remove(&self);
    changed_.SignalAll();
  }
  mu.Lock();
}

void FakeClock::Advance(std::chrono::nanoseconds by) {
  std::vector<Sleeper*> woken;
  {
    MutexLock lock(mu_);
    now_ += by;
    for (Sleeper* s : sleepers_) {
      ++s->being_woken;
      woken.push_back(s);
    }
  }
  for (Sleeper* s : woken) {
    MutexLock lock(*s->mu);
    s->cv->SignalAll();
  }
  MutexLock lock(mu_);
  for (Sleeper* s : woken) --s->being_woken;
  changed_.SignalAll();
}

std::optional<Clock::TimePoint> FakeClock::AwaitSleeper(std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  MutexLock lock(mu_);
  for (;;) {
    std::optional<TimePoint> earliest;
    for (const Sleeper* s : sleepers_) {
      if (s->deadline > now_ && (!earliest || s->deadline < *earliest)) earliest = s->deadline;
    }
    if (earliest) return earliest;
    if (!changed_.WaitUntil(mu_, give_up) && std::chrono::steady_clock::now() >= give_up) {
      return std::nullopt;
    }
  }
}

}  // namespace concurrency::testing
