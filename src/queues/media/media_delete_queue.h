// The media delete queue: removes media folders with everything below them.
// Each first removal runs on a task of its own and the caller does not
// wait; a failed one is queued (at most `capacity` paths) and retried on
// every tick of the retry period until it succeeds. Only folders strictly
// below a media root are removed: any other path (a root itself, a path
// outside, or one that leaves the roots through "..") is refused, logged
// once and dropped, since no retry can make it acceptable.
// Safe for concurrent use. The process-wide queue lives for the process;
// tear-down stops its retry task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "concurrency/channel.h"
#include "concurrency/clock.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "concurrency/periodic_task.h"

namespace queues::media {

struct MediaDeleteOptions {
  // The folders whose descendants may be removed, read at each removal.
  std::function<std::vector<std::string>()> media_roots;
  std::chrono::milliseconds retry_period{5000};
  size_t capacity = 1000;
  // The retry ticks' clock; tests pass a fake one. Outlives the queue.
  concurrency::Clock* clock = &concurrency::SystemClock();
};

class MediaDeleteQueue {
 public:
  explicit MediaDeleteQueue(MediaDeleteOptions options);
  MediaDeleteQueue(const MediaDeleteQueue&) = delete;
  MediaDeleteQueue& operator=(const MediaDeleteQueue&) = delete;
  // Stop, then waits for the first removals in flight.
  ~MediaDeleteQueue();

  // Starts the retry task; later calls do nothing. Until then failed
  // removals only collect.
  void Start() EXCLUDES(mu_);

  // Tear-down: stops the retry task (waiting for a pass under way) and
  // closes the queue; paths still waiting are forgotten, and later paths
  // are ignored. First removals in flight are not waited for.
  void Stop() EXCLUDES(mu_);

  // Removes `path` on a task of its own; when that fails the task queues
  // the path, waiting while the queue is full. A refused path is not
  // queued. An empty path is ignored.
  void AddPathToDelete(std::string path) EXCLUDES(mu_);

  // Removes `path` now: no error when it is gone afterwards (a path that
  // does not exist included); InvalidArgument for a path that is not
  // strictly below a media root; otherwise the file system's failure.
  apperrors::Status DeletePath(const std::string& path) const;

  // Paths whose removal failed and that wait for their next try.
  size_t Waiting() const;

  // Waits until every first removal started so far has ended.
  void WaitForFirstRemovals();

 private:
  void RemoveOrQueue(std::string path);
  void RetryPass();

  MediaDeleteOptions options_;  // set once, in the constructor
  concurrency::Channel<std::string> queue_;
  // Paths the retry task took but could not put back while other tasks
  // filled the queue; only the retry task touches it.
  std::deque<std::string> held_back_;
  std::atomic<size_t> waiting_{0};

  // Guards the tasks' lifecycle; first removals start under it, so that
  // none starts once stopping.
  concurrency::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::unique_ptr<concurrency::PeriodicTask> retry_task_ GUARDED_BY(mu_);
  concurrency::ThreadGroup removals_;
};

// The process-wide queue: roots ENV_IMAGEPATH and ENV_VIDEOPATH, retried
// every Video.RetryDelay seconds of the configuration. Made on first use.
MediaDeleteQueue& ProcessMediaDeleteQueue();

// Start-up's queue step: starts the process-wide queue's retry task.
void InitMediaDeleteManager();
// Tear-down: Stop on the process-wide queue.
void StopMediaDeleteManager();

// AddPathToDelete on the process-wide queue.
void AddPathToDelete(std::string path);

}  // namespace queues::media
