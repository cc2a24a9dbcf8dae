// The delayed-trade poster: trades the desktop client asked to post once an
// event's plays have reached the cloud wait on the event; the timed
// function "delayed" posts the waiting trades of the watched event (the one
// whose upload the desktop client started) once that event has shown no
// plays to upload on kQuietTicksBeforePost ticks in a row, and marks those
// requested kDelayedTradeAgeLimit or longer ago failed instead.
// Safe for concurrent use: the watched event and the tick count sit under
// one lock, held only while they are read or written; a tick that finds the
// previous one still running returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "concurrency/mutex.h"
#include "models/time.h"
#include "queues/status/status.h"
#include "repos/api/trades/trades_api.h"
#include "repos/db/events_db.h"

namespace services {

inline constexpr char kTradeTooOldText[] = "The trade was canceled because too much time elapsed.";
inline constexpr std::chrono::hours kDelayedTradeAgeLimit{72};
inline constexpr int kQuietTicksBeforePost = 3;

// True only when `counts` holds an entry for the event and its unsynced
// plays are 0.
bool isPTUZero(const queues::status::PlayCountsList& counts, std::string_view event_guid);

class DelayedTradePoster {
 public:
  // `counts` gives the latest per-event play counts, `now` the current time
  // (test seams); the repositories outlive the poster.
  explicit DelayedTradePoster(
      const repos::db::EventsRepository& events = repos::db::DefaultEventsDb(),
      const repos::api::trades::TradesRepository& trades = repos::api::trades::DefaultTradesApi(),
      std::function<queues::status::PlayCountsList()> counts = nullptr,
      std::function<models::Time()> now = nullptr);

  // The start of an event's upload: watch it, counting from 0.
  void WatchEvent(std::string event_guid) EXCLUDES(mu_);
  // The stop of the upload: watch none.
  void StopWatching() EXCLUDES(mu_);

  // One tick. Without a watched event, or when the event cannot be read
  // (logged) or is not stored, nothing changes. Without a waiting trade
  // (id 0, delayed, status 0) or with plays to upload, the count returns
  // to 0. Otherwise it rises, and on reaching kQuietTicksBeforePost the
  // waiting trades are posted in one request, those requested
  // kDelayedTradeAgeLimit or longer ago marked failed with kTradeTooOldText
  // instead (failures logged), and the count returns to 0.
  void PostDelayedTrades() EXCLUDES(mu_);

  std::string watched_event() const EXCLUDES(mu_);
  int quiet_ticks() const EXCLUDES(mu_);

 private:
  // Whether the watch is still on `event_guid` (a tick's read may overlap
  // a new upload start).
  bool StillWatching(std::string_view event_guid) const REQUIRES(mu_);

  const repos::db::EventsRepository& events_;
  const repos::api::trades::TradesRepository& trades_;
  const std::function<queues::status::PlayCountsList()> counts_;
  const std::function<models::Time()> now_;

  std::atomic<bool> running_{false};
  mutable concurrency::Mutex mu_;
  std::string trades_event_guid_ GUARDED_BY(mu_);
  int trades_counter_ GUARDED_BY(mu_) = 0;
};

// The process's poster, over the process's repositories and the event
// service's counts; made on first use and kept until exit.
DelayedTradePoster& DelayedTrades();

}  // namespace services
