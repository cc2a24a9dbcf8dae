/*
 * Sleeps the one waiting task until the next tick and skips ticks it missed.
 */
#include "queues/ticker.h"

#include <algorithm>

namespace queues {

Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(std::max(period, std::chrono::nanoseconds(std::chrono::milliseconds(1)))),
      next_(std::chrono::steady_clock::now() + period_) {}

bool Ticker::WaitForTick() {
  concurrency::MutexLock lock(mu_);
  while (!stopped_ && std::chrono::steady_clock::now() < next_) cv_.WaitUntil(mu_, next_);
  if (stopped_) return false;
  // Missed ticks are skipped: with a 10 ms period, next_ at 10 and a wake at 35, next_ moves to
  // 20, 30, then 40.
  const auto now = std::chrono::steady_clock::now();
  while (next_ <= now) next_ += period_;
  return true;
}

void Ticker::Stop() {
  concurrency::MutexLock lock(mu_);
  stopped_ = true;
  cv_.SignalAll();
}

}  // namespace queues
