// Private to net: the fixed set of threads that run a server's handlers, so
// that handlers may block (database calls) while the event loop goes on.
// Jobs run in the order posted. Safe for concurrent use.
// A job that will keep its thread for long (a WebSocket served for its whole
// life) calls LendCurrentThread: another thread takes its place, so the pool
// keeps its number of threads for other jobs.
// The pending jobs are bounded by their posters (one per connection).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace net::internal {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one). `keep_alive` is held by every
  // running job until it ends, even after Stop: what the jobs use stays.
  WorkerPool(size_t threads, std::shared_ptr<void> keep_alive);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false once stopped (the job is dropped on the caller).
  bool Post(std::function<void()> job);

  // Ends the pool without waiting for running jobs: pending jobs are dropped,
  // idle threads end and are joined, threads still running a job finish it
  // on their own and end (they are not joined). Idempotent; callable from a
  // job of this pool.
  void Stop();

  // Called from a running job of any pool: its thread ends after this job,
  // and a new thread joins the pool now. Does nothing on other threads.
  static void LendCurrentThread();

  size_t size() const { return size_; }

 private:
  struct State;
  const size_t size_;
  std::shared_ptr<State> state_;
};

}  // namespace net::internal
