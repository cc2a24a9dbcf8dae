/*
 * Reads the signed-in team's per-event synced and unsynced play counts on a timer, keeps the
 * latest list in a mutex-guarded process-wide holder that GetSyncedUnsynced reads, hands it to
 * SetPTU and pushes it to clients. Export, download and cancel calls are passed on to the export
 * and download services. Hosting is switched off for hosted events whose date falls outside the
 * current local day.
 */
#include "services/event_service.h"

#include <ctime>
#include <string>

#include "bsondoc/value.h"
#include "concurrency/mutex.h"
#include "logging/log.h"
#include "models/bson_form.h"
#include "models/time.h"
#include "repos/common.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/socket/socket_service.h"
#include "services/download_service.h"
#include "services/export_service.h"

namespace services {
namespace {

struct SyncedUnsynced {
  concurrency::Mutex mu;
  queues::status::PlayCountsList counts GUARDED_BY(mu);
};

SyncedUnsynced& State() {
  // The holder is never deleted, so no destructor runs at exit.
  static SyncedUnsynced* state = new SyncedUnsynced();  // read by timed tasks until exit
  return *state;
}

// The local time of `now` at hh:mm:ss of its own day, as the machine's
// time zone gives it (mktime settles a daylight-saving change).
models::Time LocalTimeOfDay(std::chrono::system_clock::time_point now, int hour, int minute,
                            int second) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // With -1, mktime decides whether daylight saving applies at the new hour instead of reusing the
  // flag of `now`, which could be an hour off on a change day.
  local.tm_isdst = -1;
  const std::time_t at = std::mktime(&local);
  return models::Time::FromSystemClock(std::chrono::system_clock::from_time_t(at));
}

}  // namespace

void EventService::TimedPlayCounts() const {
  auto read = repos::db::PlaysDb().GetSyncedUnSyncedCounts(repos::Common{}.GetTeamID());
  queues::status::PlayCountsList counts;
  if (read.ok()) {
    // The list stays null both after a failed read and for an empty list, so a stale list is
    // overwritten rather than kept.
    if (*read && !(*read)->empty()) counts = *read;
  } else {
    logging::Error(" Synced Unsynced Counts Failed ", read.status());
  }
  {
    SyncedUnsynced& state = State();
    concurrency::MutexLock lock(state.mu);
    state.counts = counts;
  }
  queues::status::SetPTU(counts);
  repos::socket::Info info =
      counts ? repos::socket::Info::Of(*counts) : repos::socket::Info::None();
  repos::socket::SocketService{}.CreateMessageAndSend("syncedUnsynced", info, "", false, false);
}

void EventService::ExportEvent(std::string_view event_guid) const {
  DefaultExportService().ExportEvent(event_guid);
}

void EventService::DownloadEvent(std::string_view event_guid) const {
  DownloadService().DownloadEvent(std::string(event_guid));
}

void EventService::CancelDownloadExportEvent(std::string_view /*event_guid*/) const {
  const DownloadService downloads;
  downloads.SetCancelled();
  downloads.downloadReset();
  // Nothing completes the export now: its client gets its last message here.
  DefaultExportService().CancelExport();
}

apperrors::Status EventService::HostEvent(std::string_view event_guid, bool hosted) const {
  return repos::db::DefaultEventsDb().HostEvent(event_guid, hosted);
}

void EventService::TurnOffOldHostedEvents() const {
  TurnOffOldHostedEventsAt(std::chrono::system_clock::now());
}

void EventService::TurnOffOldHostedEventsAt(std::chrono::system_clock::time_point now) const {
  using bsondoc::Array;
  using bsondoc::Document;
  const models::Time start = LocalTimeOfDay(now, 0, 0, 0);
  const models::Time end = LocalTimeOfDay(now, 23, 59, 59);
  // For `now` at 14:00, start is 00:00:00 and end is 23:59:59 of that day. A hosted event dated
  // 20:00 the day before matches the `$lt` branch.
  const Document selector{
      {"hosted", true},
      {"$or", Array{Document{{"date", Document{{"$lt", models::EncodeValue(start)}}}},
                    Document{{"date", Document{{"$gt", models::EncodeValue(end)}}}}}}};
  const repos::db::EventsDb& events = repos::db::DefaultEventsDb();
  auto old = events.GetEventsBySelector(selector);
  if (!old.ok()) return;
  for (const models::FootballEvent& event : *old) {
    // Each write's error is ignored, so one failed event does not stop the rest.
    events.HostEvent(event.guid, false).IgnoreError();
  }
}

queues::status::PlayCountsList GetSyncedUnsynced() {
  SyncedUnsynced& state = State();
  concurrency::MutexLock lock(state.mu);
  return state.counts;
}

}  // namespace services
