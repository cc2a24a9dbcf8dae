// A gate that opens at most once per period, for a line logged about
// something that may happen many times a second.
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace concurrency {

class OncePer {
 public:
  explicit OncePer(std::chrono::steady_clock::duration period) : period_(period) {}

  // True for the first call, then for the first call once `period` has
  // passed since the last true; of calls that come together, one wins.
  bool Due() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    int64_t next = next_.load();
    return now.count() >= next && next_.compare_exchange_strong(next, (now + period_).count());
  }

 private:
  const std::chrono::steady_clock::duration period_;
  std::atomic<int64_t> next_{INT64_MIN};  // steady clock ticks
};

}  // namespace concurrency
