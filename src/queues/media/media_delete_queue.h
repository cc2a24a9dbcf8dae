// The media delete queue: removes media folders with everything below them.
// Each first removal runs on a task of its own and the caller does not
// wait; a failed one is queued (at most `capacity` paths) and retried on
// every tick of the retry period until it succeeds. Only folders strictly
// below a media root are removed: any other path (a root itself, a path
// outside, or one that leaves the roots through "..") is refused and logged.
// Safe for concurrent use. The process-wide queue lives for the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apperrors/status.h"
#include "concurrency/channel.h"
#include "concurrency/mutex.h"

namespace queues::media {

struct MediaDeleteOptions {
  // The folders whose descendants may be removed, read at each removal.
  std::function<std::vector<std::string>()> media_roots;
  std::chrono::milliseconds retry_period{5000};
  size_t capacity = 1000;
};

class MediaDeleteQueue {
 public:
  explicit MediaDeleteQueue(MediaDeleteOptions options);
  MediaDeleteQueue(const MediaDeleteQueue&) = delete;
  MediaDeleteQueue& operator=(const MediaDeleteQueue&) = delete;
  // Stops the retry task and waits for the first removals in flight; paths
  // still waiting are forgotten.
  ~MediaDeleteQueue();

  // Starts the retry task; later calls do nothing. Until then failed
  // removals only collect.
  void Start() EXCLUDES(mu_);

  // Removes `path` on a task of its own; when that fails the task queues
  // the path, waiting while the queue is full. An empty path is ignored.
  void AddPathToDelete(std::string path) EXCLUDES(mu_);

  // Removes `path` now: no error when it is gone afterwards (a path that
  // does not exist included); InvalidArgument for a path that is not
  // strictly below a media root; otherwise the file system's failure.
  apperrors::Status DeletePath(const std::string& path) const;

  // Paths whose removal failed and that wait for their next try.
  size_t Waiting() const;

 private:
  void RetryLoop() EXCLUDES(mu_);
  void RetryPass() EXCLUDES(mu_);

  MediaDeleteOptions options_;  // set once, in the constructor
  concurrency::Channel<std::string> queue_;
  // Paths the retry task took but could not put back while other tasks
  // filled the queue; only the retry task touches it.
  std::deque<std::string> held_back_;
  std::atomic<size_t> waiting_{0};

  mutable concurrency::Mutex mu_;
  concurrency::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int removals_in_flight_ GUARDED_BY(mu_) = 0;
  std::thread retry_task_ GUARDED_BY(mu_);
};

// The process-wide queue: roots ENV_IMAGEPATH and ENV_VIDEOPATH, retried
// every Video.RetryDelay seconds of the configuration. Made on first use.
MediaDeleteQueue& ProcessMediaDeleteQueue();

// Start-up's queue step: starts the process-wide queue's retry task.
void InitMediaDeleteManager();

// AddPathToDelete on the process-wide queue.
void AddPathToDelete(std::string path);

}  // namespace queues::media
