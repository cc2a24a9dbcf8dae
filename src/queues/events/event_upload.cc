/*
 * Implements the event upload queue. AddEventToUpload tries each GUID once on a poster thread and
 * puts it in waiting_ only if EventApiOnly fails. A periodic ticker then runs Tick every
 * retry_delay; Tick pops GUIDs one at a time, posts each with the lock released, and puts any
 * failure back at the end. mu_ guards waiting_ and stopping_, and room_ wakes posters that are
 * blocked in Enqueue for lack of room. One process-wide queue lives in a shared_ptr under its own
 * mutex, and the free functions reach it through Current().
 */
#include "queues/events/event_upload.h"

#include <atomic>
#include <utility>

#include "bsondoc/value.h"
#include "config/config.h"
#include "current_user/profile.h"
#include "logging/log.h"
#include "repos/api/online_status.h"
#include "repos/db/events_db.h"

namespace queues::events {
namespace {

std::atomic<bool> paused{false};

// Any failed post whose message contains "taken" is treated as a refusal because the event already
// exists remotely.
bool Taken(const apperrors::Status& s) {
  return !s.ok() && s.message().find("taken") != std::string::npos;
}

// Limits any lookup to undeleted events of the signed-in profile's team, so another team's GUID
// reads as not found.
bsondoc::Document TeamSelector(bsondoc::Document selector) {
  selector.Set("deleted", false);
  selector.Set("team_id", current_user::GetProfile()->team_id);
  return selector;
}

}  // namespace

void SetEventProcessingPaused(bool value) { paused.store(value); }
bool EventProcessingPaused() { return paused.load(); }

EventUploadOptions DefaultEventUploadOptions() {
  // Never deleted, so the pointer stored in every default options object stays valid for the life
  // of any queue.
  static const repos::api::events::EventsApi* events_api = new repos::api::events::EventsApi();
  EventUploadOptions o;
  o.retry_delay = std::chrono::seconds(config::Upload().RetryDelay);
  o.events_api = events_api;
  // Both checks call the live services each time MayPost runs, so a change of online state or mode
  // takes effect at the next tick.
  o.is_online = [] { return repos::api::OnlineStatus().IsOnline(); };
  o.mode = [] { return current_user::ClientSettingsService().GetMode(); };
  return o;
}

EventUploadQueue::EventUploadQueue(EventUploadOptions options) : options_(std::move(options)) {
  // The lambda captures this, so the ticker must be halted before the members go away; the
  // destructor's call to Stop does that.
  ticker_ = std::make_unique<concurrency::PeriodicTask>(
      options_.retry_delay, [this] { Tick(); }, *options_.clock);
}

EventUploadQueue::~EventUploadQueue() { Stop(); }

void EventUploadQueue::Stop() {
  // The ticker is stopped first so that no Tick can run once the posters are joined. Signalling
  // room_ lets every poster blocked in Enqueue see stopping_ and return; without the signal, Join
  // could wait forever on one of them.
  if (ticker_) ticker_->Stop();
  {
    concurrency::MutexLock lock(mu_);
    stopping_ = true;
    room_.SignalAll();
  }
  posters_.Join();
}

bool EventUploadQueue::MayPost() const {
  return options_.is_online() && options_.mode() != current_user::ApplicationMode::kLanServer &&
         !EventProcessingPaused();
}

apperrors::Status EventUploadQueue::EventApiOnly(const std::string& event_guid) const {
  if (!MayPost()) return apperrors::Status::Unavailable(repos::api::events::kNotConnectedEventText);
  ASSIGN_OR_RETURN(const models::FootballEvents events,
                   repos::db::DefaultEventsDb().GetEventsBySelector(
                       TeamSelector(bsondoc::Document{{"guid", event_guid}})));
  // The selector names a single GUID, so only the first matching event is posted.
  if (events.empty()) return apperrors::Status::NotFound(kEventNotFoundText);
  logging::WithFields({{"eventGuid", logging::V(event_guid)}})
      .Debug("Posting Event in Event Queue Manager");
  const apperrors::Status posted = options_.events_api->PostEvent(events.front());
  // When the remote side already holds the event, the result of GetEvent decides whether the GUID
  // counts as done or is queued again.
  if (Taken(posted)) {
    const apperrors::Status fetched = options_.events_api->GetEvent(event_guid);
    logging::Info("Overwriting local event in event queue");
    return fetched;
  }
  return posted;
}

void EventUploadQueue::Enqueue(std::string event_guid) {
  concurrency::MutexLock lock(mu_);
  while (!stopping_ && waiting_.size() >= options_.capacity) room_.Wait(mu_);
  if (stopping_) return;
  waiting_.push_back(std::move(event_guid));
}

void EventUploadQueue::AddEventToUpload(const std::string& event_guid) {
  logging::WithFields({{"eventGuid", logging::V(event_guid)}})
      .Debug("Adding event to event upload queue");
  // event_guid is captured by value because the caller's reference may not outlive the task.
  const bool started = posters_.Start([this, event_guid] {
    if (!EventApiOnly(event_guid).ok()) Enqueue(event_guid);
  });
  // Without a thread the GUID still waits for the tick.
  if (!started) Enqueue(event_guid);
}

void EventUploadQueue::AddUnsyncedToEventUploadQueuePerUser() {
  auto events = repos::db::DefaultEventsDb().GetEventsBySelector(
      TeamSelector(bsondoc::Document{{"synced", false}}));
  if (!events.ok()) {
    logging::Error(events.status().message());
    return;
  }
  for (const models::FootballEvent& e : *events) AddEventToUpload(e.guid);
}

size_t EventUploadQueue::Waiting() const {
  concurrency::MutexLock lock(mu_);
  return waiting_.size();
}

void EventUploadQueue::Tick() {
  if (!MayPost()) return;
  // Taking the count at the start bounds the loop. If 3 GUIDs wait and all fail, it pops and puts
  // back exactly 3 and then stops, so no GUID is tried twice in one tick.
  size_t due = Waiting();
  for (; due > 0; --due) {
    std::string guid;
    {
      concurrency::MutexLock lock(mu_);
      if (stopping_ || waiting_.empty()) return;
      guid = std::move(waiting_.front());
      waiting_.pop_front();
      // Popping frees a slot, so posters blocked in Enqueue are woken.
      room_.SignalAll();
    }
    // The post runs without mu_, so Enqueue and Waiting are not held up by network calls.
    if (EventApiOnly(guid).ok()) continue;
    // Back to the end without waiting for room: the tick is the queue's
    // only reader.
    concurrency::MutexLock lock(mu_);
    waiting_.push_back(std::move(guid));
  }
}

namespace {

struct Process {
  concurrency::Mutex mu;
  std::shared_ptr<EventUploadQueue> queue GUARDED_BY(mu);
};

Process& TheProcess() {
  static Process* p = new Process();  // never destroyed: callers may outlive main
  return *p;
}

// Returns a copy of the pointer, so the caller keeps the queue alive after the lock is released,
// even if StopEventUploadManager runs meanwhile.
std::shared_ptr<EventUploadQueue> Current() {
  Process& p = TheProcess();
  concurrency::MutexLock lock(p.mu);
  return p.queue;
}

}  // namespace

void InitEventUploadManager(concurrency::Clock& clock) {
  Process& p = TheProcess();
  concurrency::MutexLock lock(p.mu);
  if (p.queue) return;
  EventUploadOptions options = DefaultEventUploadOptions();
  options.clock = &clock;
  p.queue = std::make_shared<EventUploadQueue>(std::move(options));
}

void StopEventUploadManager() {
  std::shared_ptr<EventUploadQueue> stopped;
  {
    Process& p = TheProcess();
    concurrency::MutexLock lock(p.mu);
    // The queue is taken out under the lock but stopped outside it, because Stop joins the posters
    // and would otherwise block every caller of Current().
    stopped.swap(p.queue);
  }
  if (stopped) stopped->Stop();
}

void AddEventToUpload(const std::string& event_guid) {
  if (auto q = Current()) q->AddEventToUpload(event_guid);
}

void AddUnsyncedToEventUploadQueuePerUser() {
  if (auto q = Current()) q->AddUnsyncedToEventUploadQueuePerUser();
}

}  // namespace queues::events
