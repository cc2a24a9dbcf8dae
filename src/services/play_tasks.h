// The tasks that serving an event's plays starts and does not wait for:
// queueing the plays' video downloads, and the progress notices of their
// videos. Each kind runs on its own worker thread, one job at a time in the
// order posted, from a bounded queue: a poster waits while the queue is
// full, so a burst of play lists holds back its requests instead of
// growing without limit. The download worker may wait on a running
// download (the download queue's lock), so notices have their own worker.
// Safe for concurrent use. A job must not post to its own worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "concurrency/channel.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"

namespace services {

class JobRunner {
 public:
  explicit JobRunner(size_t capacity);
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;
  ~JobRunner();  // Stop()

  // Queues `job`, waiting while the queue is full. False, and the job
  // dropped, once the runner is stopped.
  bool Post(std::function<void()> job);
  // Waits, at most `bound`, until every job posted before the call has run;
  // true when they have.
  bool WaitIdle(std::chrono::milliseconds bound);
  // Refuses new jobs, runs the queued ones, and joins the worker. Later
  // calls do nothing.
  void Stop() EXCLUDES(stop_mu_);

 private:
  concurrency::Channel<std::function<void()>> jobs_;
  concurrency::Mutex stop_mu_;
  concurrency::OwnedThread worker_ GUARDED_BY(stop_mu_);  // last: started once the rest is set
};

// The process's two workers, started on first use.
JobRunner& PlayDownloadTasks();
JobRunner& PlayNoticeTasks();

// Tear-down: stops both workers (queued jobs run first). Posts after it are
// dropped.
void StopPlayTasks();

namespace testing {
// Waits, at most `bound`, until the jobs posted to both workers so far have
// run.
bool WaitForPlayTasks(std::chrono::milliseconds bound = std::chrono::seconds(10));
}  // namespace testing

}  // namespace services
