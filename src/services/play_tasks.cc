/*
 * Each JobRunner pairs a bounded channel with one owned worker that runs jobs until the channel is
 * closed and drained. Closing the channel is the worker's stop action, so Stop lets queued jobs
 * finish before it joins. The two process-wide runners are never deleted, so they are stopped only
 * through StopPlayTasks.
 */
#include "services/play_tasks.h"

#include <future>
#include <memory>
#include <utility>

namespace services {
namespace {

// Room for the play lists of many concurrent requests (one job each).
constexpr size_t kQueueCapacity = 256;

}  // namespace

JobRunner::JobRunner(size_t capacity) : jobs_(capacity) {
  // worker_ is guarded by stop_mu_, so it is assigned under the lock.
  concurrency::MutexLock lock(stop_mu_);
  worker_ = concurrency::OwnedThread(
      [this] {
        while (auto job = jobs_.Receive()) (*job)();
      },
      [this] { jobs_.Close(); });
}

JobRunner::~JobRunner() { Stop(); }

bool JobRunner::Post(std::function<void()> job) { return jobs_.Send(std::move(job)); }

bool JobRunner::WaitIdle(std::chrono::milliseconds bound) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  // The marker job runs after every job posted before it, since one worker runs them in order.
  // Once the runner is stopped, Post fails and nothing can be pending.
  if (!Post([done] { done->set_value(); })) return true;  // stopped: nothing more runs
  return ran.wait_for(bound) == std::future_status::ready;
}

void JobRunner::Stop() {
  concurrency::MutexLock lock(stop_mu_);
  worker_.Stop();
}

JobRunner& PlayDownloadTasks() {
  static auto* const runner = new JobRunner(kQueueCapacity);  // stopped by StopPlayTasks
  return *runner;
}

JobRunner& PlayNoticeTasks() {
  static auto* const runner = new JobRunner(kQueueCapacity);  // stopped by StopPlayTasks
  return *runner;
}

void StopPlayTasks() {
  PlayDownloadTasks().Stop();
  PlayNoticeTasks().Stop();
}

namespace testing {
bool WaitForPlayTasks(std::chrono::milliseconds bound) {
  return PlayDownloadTasks().WaitIdle(bound) && PlayNoticeTasks().WaitIdle(bound);
}
}  // namespace testing

}  // namespace services
