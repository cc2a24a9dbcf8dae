/*
 * Holds the recording flag, the uploading event's GUID and name, and the shared play counts list
 * as process-wide values. Each holder sits behind its own read-write lock, so readers run
 * alongside each other and writers replace values whole.
 */
#include "queues/status/status.h"

#include <utility>

#include "concurrency/mutex.h"

namespace queues::status {
namespace {

struct RecordingTracker {
  concurrency::SharedMutex mu;
  bool is_recording GUARDED_BY(mu) = false;
};

struct UploadingEvent {
  concurrency::SharedMutex mu;
  std::string event_guid GUARDED_BY(mu);
  std::string event_name GUARDED_BY(mu);
  PlayCountsList ptu GUARDED_BY(mu);
};

// Made on first use and never destroyed, so that no task outlives them.
RecordingTracker& Tracker() {
  static RecordingTracker* tracker = new RecordingTracker;
  return *tracker;
}

UploadingEvent& Uploading() {
  static UploadingEvent* uploading = new UploadingEvent;
  return *uploading;
}

}  // namespace

void SetIsRecording(bool recording) {
  RecordingTracker& t = Tracker();
  concurrency::WriterLock lock(t.mu);
  t.is_recording = recording;
}

bool GetIsRecording() {
  RecordingTracker& t = Tracker();
  concurrency::ReaderLock lock(t.mu);
  return t.is_recording;
}

void SetCurrentlyUploadingEvent(std::string event_guid, std::string event_name) {
  UploadingEvent& u = Uploading();
  concurrency::WriterLock lock(u.mu);
  // Both texts change under one write lock, so a reader never sees a GUID with the other event's
  // name.
  u.event_guid = std::move(event_guid);
  u.event_name = std::move(event_name);
}

models::CurrentEvent GetCurrentlyUploadingEvent() {
  UploadingEvent& u = Uploading();
  concurrency::ReaderLock lock(u.mu);
  return models::CurrentEvent{u.event_guid, u.event_name};
}

void ClearCurrentlyUploadingEvent() { SetCurrentlyUploadingEvent("", ""); }

void SetPTU(PlayCountsList ptu) {
  UploadingEvent& u = Uploading();
  PlayCountsList old;
  {
    concurrency::WriterLock lock(u.mu);
    // The lock covers only the pointer swap; old keeps the previous list alive until this function
    // returns.
    old = std::exchange(u.ptu, std::move(ptu));
  }
  // The replaced list, if this was its last holder, is freed outside the lock.
}

int64_t GetPTUForEvent(std::string_view event_guid) {
  if (event_guid.empty()) return 0;
  UploadingEvent& u = Uploading();
  concurrency::ReaderLock lock(u.mu);
  if (!u.ptu) return 0;
  // A linear scan that stops at the first match: with two entries for E holding 3 and 9 unsynced
  // plays, the result is 3.
  for (const models::Play_Counts& counts : *u.ptu) {
    if (counts.football_event_guid == event_guid) return counts.unsynced_plays;
  }
  return 0;
}

}  // namespace queues::status
