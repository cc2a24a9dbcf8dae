// The event upload queue: new events are posted to the remote party of the
// current mode at once, and those whose post fails wait, as GUIDs, for the
// next 5-second tick that finds the service online, not in "lanserver"
// mode and not paused; each waiting GUID is tried once per tick, with no
// limit. A sign-in pauses and resumes the queue.
// The queue holds at most `capacity` GUIDs for new adds (a posting task
// waits for room); the tick's put-back of a failed GUID never waits, so the
// listener never waits on its own queue (the queue may then hold one GUID
// more than its capacity).
// Safe for concurrent use. The queue lock is never held while a post runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "apperrors/status.h"
#include "concurrency/clock.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "concurrency/periodic_task.h"
#include "current_user/client_settings.h"
#include "repos/api/events/events_api.h"

namespace queues::events {

inline constexpr char kEventNotFoundText[] = "The requested event could not be found.";

// The pause flag, process-wide; written by sign-in, read atomically.
void SetEventProcessingPaused(bool paused);
bool EventProcessingPaused();

struct EventUploadOptions {
  concurrency::Clock* clock = &concurrency::SystemClock();
  std::chrono::nanoseconds retry_delay;  // default: Upload().RetryDelay seconds
  size_t capacity = 100;
  const repos::api::events::RemoteEventsRepository* events_api = nullptr;  // default: real
  std::function<bool()> is_online;                      // default: the online status
  std::function<current_user::ApplicationMode()> mode;  // default: the stored mode
};
EventUploadOptions DefaultEventUploadOptions();

class EventUploadQueue {
 public:
  explicit EventUploadQueue(EventUploadOptions options = DefaultEventUploadOptions());
  EventUploadQueue(const EventUploadQueue&) = delete;
  EventUploadQueue& operator=(const EventUploadQueue&) = delete;
  ~EventUploadQueue();  // Stop()

  // Stops the tick, releases posting tasks that wait for room (their GUIDs
  // are dropped) and joins them. Later calls do nothing.
  void Stop() EXCLUDES(mu_);

  // Tries the event at once on a task of its own; on failure its GUID
  // waits in the queue.
  void AddEventToUpload(const std::string& event_guid) EXCLUDES(mu_);
  // AddEventToUpload for every unsynced, undeleted event of the signed-in
  // team, in the order read; a failed read is logged and queues nothing.
  void AddUnsyncedToEventUploadQueuePerUser() EXCLUDES(mu_);
  // Posts one event: fails with "You must be connected to save the event."
  // while offline, in "lanserver" mode or paused, and kEventNotFoundText
  // when no undeleted event of the signed-in team has that GUID; a "taken"
  // refusal stores the remote copy (the fetch's result is returned).
  apperrors::Status EventApiOnly(const std::string& event_guid) const;

  // GUIDs waiting now.
  size_t Waiting() const EXCLUDES(mu_);

 private:
  bool MayPost() const;
  void Tick() EXCLUDES(mu_);
  void Enqueue(std::string event_guid) EXCLUDES(mu_);

  const EventUploadOptions options_;
  mutable concurrency::Mutex mu_;
  concurrency::CondVar room_;  // a GUID left the queue, or the stop came
  std::deque<std::string> waiting_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  concurrency::ThreadGroup posters_;
  std::unique_ptr<concurrency::PeriodicTask> ticker_;  // last: started once the rest is set
};

// The process's queue. InitEventUploadManager makes it (on `clock`; tests
// pass a fake one), a second call while it runs does nothing;
// StopEventUploadManager (tear-down, tests) stops and removes it. The
// other calls act on it and do nothing while there is none.
void InitEventUploadManager(concurrency::Clock& clock = concurrency::SystemClock());
void StopEventUploadManager();
void AddEventToUpload(const std::string& event_guid);
void AddUnsyncedToEventUploadQueuePerUser();

}  // namespace queues::events
