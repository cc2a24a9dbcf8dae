/*
 * Implements stopping and joining: OwnedThread runs its stop action and then joins, while
 * ThreadGroup keeps one Job per started thread and joins those whose done flag is set.
 */
#include "concurrency/owned_thread.h"

#include <system_error>
#include <utility>

namespace concurrency {

OwnedThread::OwnedThread(std::function<void()> body, std::function<void()> request_stop)
    : request_stop_(std::move(request_stop)), thread_(std::move(body)) {}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    // The thread held before is stopped and joined first; assigning over a joinable std::thread
    // would call std::terminate.
    Stop();
    request_stop_ = std::move(other.request_stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

OwnedThread::~OwnedThread() { Stop(); }

void OwnedThread::Stop() {
  if (!thread_.joinable()) return;
  if (request_stop_) request_stop_();
  thread_.join();
}

ThreadGroup::~ThreadGroup() { Join(); }

bool ThreadGroup::Start(std::function<void()> job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(mu_);
  JoinEnded();
  try {
    std::thread thread([job = std::move(job), done] {
      job();
      // Set only after the job returns, so JoinEnded joins a thread that has almost nothing left
      // to run.
      done->store(true);
    });
    jobs_.push_back(Job{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

size_t ThreadGroup::size() const {
  MutexLock lock(mu_);
  return jobs_.size();
}

void ThreadGroup::Join() {
  for (;;) {
    std::list<Job> jobs;
    {
      MutexLock lock(mu_);
      if (jobs_.empty()) return;
      // Joining happens outside the lock so Start can still add jobs meanwhile; the outer loop
      // then joins those too.
      jobs.swap(jobs_);
    }
    for (Job& job : jobs) job.thread.join();
  }
}

void ThreadGroup::JoinEnded() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      // Its job has returned; the thread is at its very end.
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace concurrency
