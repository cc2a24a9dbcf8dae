/*
 * Keeps named functions in a map and, on each tick of a PeriodicTask, starts every registered
 * function on a thread of its own, recorded in runs_ with a done flag. Ended threads are joined on
 * the next tick or by Stop. Functions are held by shared_ptr, so a run keeps its function after
 * Delete or replacement.
 */
#include "queues/timed_queue.h"

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace queues {

namespace {

// A fault in one run must not end the process; it is logged instead.
void RunGuarded(const std::string& key, const TimedFunction& fn) {
  // Both exception kinds are caught so a throwing function ends neither its thread nor the
  // process; the run is still marked done.
  try {
    fn();
  } catch (const std::exception& e) {
    logging::WithFields({{"key", logging::V(key)}}).Error("Timed function failed: ", e.what());
  } catch (...) {
    logging::WithFields({{"key", logging::V(key)}}).Error("Timed function failed");
  }
}

}  // namespace

TimedQueue::~TimedQueue() { Stop(); }

void TimedQueue::Start(std::chrono::milliseconds period, concurrency::Clock& clock) {
  // Stop first, so the old ticker is gone and its runs have ended before the new ticker is made.
  Stop();
  concurrency::MutexLock lock(lifecycle_mu_);
  ticker_ = std::make_unique<concurrency::PeriodicTask>(
      period, [this] { StartRuns(); }, clock);
}

void TimedQueue::Add(std::string key, TimedFunction fn) {
  logging::Fields fields{{"key", logging::V(key)}};
  {
    concurrency::MutexLock lock(functions_mu_);
    functions_[std::move(key)] = std::make_shared<const TimedFunction>(std::move(fn));
  }
  logging::WithFields(std::move(fields)).Debug("Added timed function");
}

void TimedQueue::Delete(std::string_view key) {
  {
    concurrency::MutexLock lock(functions_mu_);
    auto it = functions_.find(std::string(key));
    if (it != functions_.end()) functions_.erase(it);
  }
  logging::WithFields({{"key", logging::V(std::string(key))}}).Debug("Deleted timed function");
}

void TimedQueue::StopTicks() {
  concurrency::MutexLock lock(lifecycle_mu_);
  ticker_.reset();
}

void TimedQueue::Stop() {
  std::list<Run> runs;
  {
    concurrency::MutexLock lock(lifecycle_mu_);
    ticker_.reset();
    // The ticker task is gone, so nothing adds runs any more.
    concurrency::MutexLock runs_lock(runs_mu_);
    // Runs are taken out under the locks and joined after they are released, so waiting for a long
    // run holds neither lifecycle_mu_ nor runs_mu_.
    runs.swap(runs_);
  }
  for (auto& run : runs) run.thread.join();
}

void TimedQueue::StartRuns() {
  // Take the tick's functions in one step under the lock, start them after
  // it is released.
  std::vector<std::pair<std::string, std::shared_ptr<const TimedFunction>>> due;
  {
    concurrency::MutexLock lock(functions_mu_);
    due.assign(functions_.begin(), functions_.end());
  }
  std::vector<std::pair<std::string, std::string>> not_started;  // key, why
  {
    concurrency::MutexLock lock(runs_mu_);
    // Ended runs are joined first so that they do not count against the limit below.
    ReapRuns();
    for (auto& [key, fn] : due) {
      int running = 0;
      for (const auto& run : runs_) running += run.key == key ? 1 : 0;
      // With 16 runs of one key still going, that key is skipped this tick and a warning is logged
      // once the lock is released.
      if (running >= kMaxRunsPerFunction) {
        not_started.emplace_back(key, "still running from earlier ticks");
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      // Thread creation can throw std::system_error; the run is then only logged, not recorded.
      try {
        std::thread thread([key = key, fn = fn, done] {
          RunGuarded(key, *fn);
          // Set after fn returns, so ReapRuns joins only threads whose work has ended.
          done->store(true);
        });
        runs_.push_back(Run{key, std::move(thread), std::move(done)});
      } catch (const std::system_error& e) {
        not_started.emplace_back(key, e.what());
      }
    }
  }
  for (const auto& [key, why] : not_started) {
    logging::WithFields({{"key", logging::V(key)}}).Warn("Timed function not started: ", why);
  }
}

void TimedQueue::ReapRuns() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

TimedQueue& ProcessQueue() {
  static TimedQueue* queue = new TimedQueue();  // never destroyed: runs may outlive main
  return *queue;
}

}  // namespace

void StartTimedQueue(std::chrono::milliseconds period) { ProcessQueue().Start(period); }
void AddTimedFunction(std::string key, TimedFunction fn) {
  ProcessQueue().Add(std::move(key), std::move(fn));
}
void DeleteTimedFunction(std::string_view key) { ProcessQueue().Delete(key); }
void StopTimedTicks() { ProcessQueue().StopTicks(); }
void StopTimedQueue() { ProcessQueue().Stop(); }

}  // namespace queues
