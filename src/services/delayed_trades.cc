/*
 * Posts the watched event's waiting delayed trades in one bulk request once that event has
 * reported no unsynced plays on kQuietTicksBeforePost ticks in a row, and fails the trades that
 * are too old instead. WatchEvent and StopWatching set the watched guid under mu_. Each
 * PostDelayedTrades tick copies that guid, reads the stored event and the play counts without the
 * lock, then takes the lock again to raise or reset trades_counter_. The running_ flag, cleared by
 * RunGuard on every return, turns a tick that overlaps a running one into a no-op.
 */
#include "services/delayed_trades.h"

#include <utility>

#include "logging/log.h"
#include "services/event_service.h"

namespace services {
namespace {

// A trade matches only while it has no cloud id, so once a post stores the id it stops counting as
// waiting.
bool IsWaiting(const models::FootballEvent_Trade& t) {
  return t.id == 0 && t.delayed && t.trade_status_id == 0;
}

// Clears the run flag however the tick ends.
class RunGuard {
 public:
  // Holds a reference, so the flag must outlive the guard; here both belong to the same poster.
  explicit RunGuard(std::atomic<bool>& running) : running_(running) {}
  ~RunGuard() { running_.store(false); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  std::atomic<bool>& running_;
};

}  // namespace

// Decides on the first entry whose guid matches and ignores any later duplicate.
bool isPTUZero(const queues::status::PlayCountsList& counts, std::string_view event_guid) {
  if (!counts) return false;
  for (const models::Play_Counts& c : *counts) {
    if (c.football_event_guid == event_guid) return c.unsynced_plays == 0;
  }
  return false;
}

// An empty counts or clock function falls back to GetSyncedUnsynced or models::Time::Now, so
// callers may pass nullptr for either.
DelayedTradePoster::DelayedTradePoster(const repos::db::EventsRepository& events,
                                       const repos::api::trades::TradesRepository& trades,
                                       std::function<queues::status::PlayCountsList()> counts,
                                       std::function<models::Time()> now)
    : events_(events),
      trades_(trades),
      counts_(counts ? std::move(counts) : [] { return GetSyncedUnsynced(); }),
      now_(now ? std::move(now) : [] { return models::Time::Now(); }) {}

void DelayedTradePoster::WatchEvent(std::string event_guid) {
  concurrency::MutexLock lock(mu_);
  trades_event_guid_ = std::move(event_guid);
  // Restarting at 0 keeps quiet ticks seen for an earlier event from counting toward this one.
  trades_counter_ = 0;
}

void DelayedTradePoster::StopWatching() {
  concurrency::MutexLock lock(mu_);
  // The counter is left as is; the next tick returns at the empty-guid check before reaching it.
  trades_event_guid_.clear();
}

std::string DelayedTradePoster::watched_event() const {
  concurrency::MutexLock lock(mu_);
  return trades_event_guid_;
}

int DelayedTradePoster::quiet_ticks() const {
  concurrency::MutexLock lock(mu_);
  return trades_counter_;
}

// Compares against the guid copied at the start of a tick; an empty guid never matches.
bool DelayedTradePoster::StillWatching(std::string_view event_guid) const {
  return !event_guid.empty() && trades_event_guid_ == event_guid;
}

void DelayedTradePoster::PostDelayedTrades() {
  // A slow post must not be repeated by the next tick.
  if (running_.exchange(true)) return;
  // The guard is made only after the exchange wins, so a skipped tick cannot clear the flag of the
  // tick still running.
  RunGuard guard(running_);

  std::string event_guid;
  {
    concurrency::MutexLock lock(mu_);
    // Copied so the database read and the counts call below run without holding mu_.
    event_guid = trades_event_guid_;
  }
  if (event_guid.empty()) return;
  auto event = events_.GetEvent(event_guid);
  // Returning here leaves trades_counter_ untouched, so a failed read neither adds to nor resets
  // the quiet count.
  if (!event.ok()) {
    logging::Error(std::string(event.status().message()));
    return;
  }
  if (event->guid.empty()) return;

  models::FootballEvent_Trades waiting;
  // A missing trades list is read as empty, which makes the tick reset the count.
  for (const auto& t : event->trades.value_or(models::FootballEvent_Trades{})) {
    if (IsWaiting(t)) waiting.push_back(t);
  }
  // Counts are fetched only when something waits; with nothing waiting, quiet is false and the
  // count resets.
  const bool quiet = !waiting.empty() && isPTUZero(counts_(), event_guid);
  {
    concurrency::MutexLock lock(mu_);
    // If the watch moved during the read, the counter now belongs to the new watch and is left
    // alone.
    if (!StillWatching(event_guid)) return;
    if (!quiet) {
      trades_counter_ = 0;
      return;
    }
    // With kQuietTicksBeforePost 3, the first two quiet ticks leave the count at 1 and 2 and
    // return; the third reaches 3 and posts, and the count stays 3 until the reset at the end.
    if (++trades_counter_ < kQuietTicksBeforePost) return;
  }

  // The cutoff is now minus kDelayedTradeAgeLimit, 72 hours before the injected clock's time.
  const models::Time oldest = models::Time::FromSystemClock(
      now_().ToSystemClock() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(kDelayedTradeAgeLimit));
  models::FootballEvent_Trades to_post;
  for (auto& t : waiting) {
    // After is strict, so a trade requested exactly 72 hours ago fails: at 71, 72 and 73 hours
    // only the first is posted.
    if (t.requested_at.After(oldest)) {
      to_post.push_back(std::move(t));
      continue;
    }
    // A trade that is too old is left out of the post even when marking it failed returns an
    // error; the error is only logged.
    if (apperrors::Status marked = events_.SetEventTradeFailed(t.guid, kTradeTooOldText);
        !marked.ok()) {
      logging::Error(std::string(marked.message()));
    }
  }
  // When every waiting trade is too old, no request is made at all.
  if (!to_post.empty()) {
    // On failure the trades posted are marked failed by the post itself.
    if (auto posted = trades_.PostBulkTrades(event_guid, to_post); !posted.ok()) {
      logging::Error(std::string(posted.status().message()));
    }
  }
  // Reached after any post, successful or not, so the next quiet run starts counting from 0.
  concurrency::MutexLock lock(mu_);
  trades_counter_ = 0;
}

DelayedTradePoster& DelayedTrades() {
  // Built on the first call and never deleted, so no destructor runs at exit.
  static DelayedTradePoster* poster = new DelayedTradePoster();  // used by timed tasks until exit
  return *poster;
}

}  // namespace services
