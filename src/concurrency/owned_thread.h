// Threads with an owner that stops and joins them. OwnedThread is one
// long-lived loop, started with the action that makes it return (close the
// channel it reads, set the flag it waits on); ThreadGroup holds threads
// that each run one job to its end.
// OwnedThread: used by its owner alone, never from its own body.
// ThreadGroup: safe for concurrent use; Join never from one of its jobs.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "concurrency/mutex.h"

namespace concurrency {

class OwnedThread {
 public:
  OwnedThread() = default;  // holds no thread
  // Runs `body` on a new thread; `request_stop` is what Stop calls to make
  // it return. Like std::thread, throws std::system_error when the system
  // cannot start a thread.
  OwnedThread(std::function<void()> body, std::function<void()> request_stop);
  OwnedThread(OwnedThread&& other) noexcept = default;
  // Stops the thread held before.
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread();  // Stop()

  // Calls the stop action once and waits for the body to return. Does
  // nothing when no thread is held.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::function<void()> request_stop_;
  std::thread thread_;
};

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();  // Join()

  // Runs `job` on a thread of its own, first joining the threads whose job
  // has ended. Returns false, without running the job, when the system
  // cannot start a thread.
  bool Start(std::function<void()> job) EXCLUDES(mu_);

  // Jobs not yet ended, or ended and not yet joined.
  size_t size() const EXCLUDES(mu_);

  // Waits until every job started before or during the call has ended.
  void Join() EXCLUDES(mu_);

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void JoinEnded() REQUIRES(mu_);

  mutable Mutex mu_;
  std::list<Job> jobs_ GUARDED_BY(mu_);
};

}  // namespace concurrency
