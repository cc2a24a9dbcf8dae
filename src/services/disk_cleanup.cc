/*
 * Frees disk space in two ways. CheckDiskSpace deletes, oldest first, events whose every record
 * the cloud holds, until the media folder has enough free bytes. CleanupSyncedEvents deletes old
 * media of synced plays and keeps their records. In a low-space run each event is checked, its
 * checked plays are deleted one by one with their media queued for removal, and the event goes
 * only once no play of it is left. The run then waits for the play folders to vanish before
 * measuring again, and saves the event back if a play appeared after it went. Options supply the
 * measurement, the folders, the team GUID and the event in use as callbacks, read afresh on every
 * call.
 */
#include "services/disk_cleanup.h"

#include <sys/stat.h>

#include <thread>
#include <utility>
#include <vector>

#include "current_user/profile.h"
#include "logging/log.h"
#include "queues/status/status.h"
#include "services/media/path_service.h"
#include "services/timed_functions.h"
#include "utils/disk.h"

namespace services {
namespace {

// Any successful stat counts, file or directory; every stat failure, not only a missing path,
// reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Checks only cloud ids, not synced flags: a play passes with a positive id and no image or video
// whose id is 0. An absent list counts as empty, so a play without media lists passes.
bool Qualifies(const models::Play& play) {
  if (play.id <= 0) return false;
  for (const auto& video : play.videos.value_or(std::vector<models::Play_Video>{})) {
    if (video.id == 0) return false;
  }
  for (const auto& image : play.images.value_or(std::vector<models::Play_Image>{})) {
    if (image.id == 0) return false;
  }
  return true;
}

// Each callback reads the environment, profile or upload status on every call, so a change shows
// on the next tick. Free bytes are measured only where the videos lie.
DiskCleanup::Options ProcessOptions() {
  DiskCleanup::Options o;
  o.folders = queues::media::MediaFoldersFromEnvironment;
  o.free_bytes = [] {
    return utils::GetFreeBytesAt(queues::media::MediaFoldersFromEnvironment().videos);
  };
  o.team_guid = [] { return current_user::GetProfile()->team_guid; };
  o.event_in_use = [] { return queues::status::GetCurrentlyUploadingEvent().guid; };
  return o;
}

}  // namespace

DiskCleanup::DiskCleanup()
    : DiskCleanup(ProcessOptions(), repos::db::EventsDb(), repos::db::PlaysDb(),
                  queues::media::MediaService()) {}

DiskCleanup::DiskCleanup(Options options, repos::db::EventsDb events, repos::db::PlaysDb plays,
                         queues::media::MediaService media)
    : options_(std::move(options)),
      events_(std::move(events)),
      plays_(std::move(plays)),
      media_(std::move(media)) {}

bool DiskCleanup::ShouldCleanupMedia() const {
  auto free = options_.free_bytes();
  // A failed measurement means no clean-up. Exactly 2,000,000,000 free gives false; 1,999,999,999
  // gives true.
  return free.ok() && *free < kMinimumFreeBytes;
}

void DiskCleanup::CheckDiskSpace() {
  if (!ShouldCleanupMedia()) return;
  bool idle = false;
  // The flag is set only if it was false, in one atomic step; a tick that finds it true returns at
  // once without deleting anything.
  if (!cleanupRunning_.compare_exchange_strong(idle, true)) return;
  logging::Info("Disk cleanup required :(");
  cleanupOldEventsHeadless();
  cleanupRunning_.store(false);
}

void DiskCleanup::cleanupOldEventsHeadless() {
  auto events = events_.GetEventsSortedByDate();
  if (!events.ok()) {
    logging::Error("cleanupOldEventsHeadless:Error getting events", events.status().message());
    return;
  }
  bool freed_any = false;
  // Events are visited in the order the repository returns them, and that order decides which
  // event goes first.
  for (const models::FootballEvent& event : *events) {
    // The plays checked here are the only ones the deletion may take.
    auto plays = plays_.GetPlaysForEvent(event.guid, 0);
    if (!plays.ok() || !HeldWholeByTheCloud(event, *plays)) continue;
    // Without its team's GUID no folder of the event can be named: the
    // records would go and the disk stay as full as it was.
    auto team = events_.GetTeamGuidForEvent(event.guid);
    if (!team.ok() || team->empty()) continue;
    options_.stage_reached(Stage::kChecked, event);
    const Taken taken = hardDeleteEvent(event, *plays, *team);
    // A deleted play counts as freed even when its event is kept.
    freed_any = freed_any || taken.event || !taken.plays.empty();
    // Without this wait the next measurement could still see the queued media on disk and take
    // another event for the same shortage.
    AwaitFoldersGone(taken.plays);
    if (taken.event) {
      options_.stage_reached(Stage::kEventDeleted, event);
      RestoreIfPlaysCame(event);
    }
    // Returning here skips the nothing-freed warning, since enough space is back.
    if (!ShouldCleanupMedia()) return;
  }
  if (!freed_any) LogNothingFreed();
}

bool DiskCleanup::HeldWholeByTheCloud(const models::FootballEvent& event,
                                      const models::Plays& plays) const {
  // An id of zero or less means the cloud does not hold the record.
  if (event.id <= 0 || !event.synced || event.hosted) return false;
  // An empty GUID is never treated as in use, so "" from event_in_use, meaning none, matches no
  // event.
  if (!event.guid.empty() && event.guid == options_.event_in_use()) return false;
  for (const models::Play& play : plays) {
    if (play.id <= 0 || !play.synced) return false;
    for (const auto& video : play.videos.value_or(std::vector<models::Play_Video>{})) {
      if (video.id <= 0 || !video.synced) return false;
    }
    for (const auto& image : play.images.value_or(std::vector<models::Play_Image>{})) {
      if (image.id <= 0 || !image.synced) return false;
    }
  }
  return true;
}

void DiskCleanup::LogNothingFreed() {
  // Both values are steady-clock ticks, so they compare directly. nothing_freed_next_ starts at 0,
  // so the first call logs; later calls stay silent until the interval has passed.
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            options_.nothing_freed_interval)
                            .count();
  if (now < nothing_freed_next_.load()) return;
  nothing_freed_next_.store(now + interval);
  logging::Warn("Disk space is low and nothing can be freed without losing unsynced recordings");
}

DiskCleanup::Taken DiskCleanup::hardDeleteEvent(const models::FootballEvent& event,
                                                const models::Plays& checked,
                                                const std::string& team_guid) const {
  logging::Info("Hard Deleting event:", models::FormatRfc3339(event.date), event.name);
  Taken taken;
  for (const models::Play& play : checked) {
    // A play changed since the check (a video recorded into it) stays.
    if (!plays_.HardDeleteSyncedPlay(play.guid).ok()) continue;
    logging::Info("Deleting play:", play.guid);
    // Its record is gone, so its media go too: nothing refers to them.
    media_.DeleteMediaForPlay(play.guid, team_guid).IgnoreError();
    taken.plays.push_back(play);
  }
  // A play stored since the check keeps its event; a later round takes
  // the event once the cloud holds that play too.
  auto left = plays_.GetPlaysForEvent(event.guid, 0);
  if (!left.ok()) {
    logging::Error("diskCleanup:hardDeleteEvent:Error getting plays", left.status().message());
    return taken;
  }
  if (!left->empty()) {
    logging::Info("Keeping event " + event.guid + ": it holds plays stored since it was checked");
    return taken;
  }
  // taken.event is true only when the event's deletion succeeded.
  taken.event = events_.HardDeleteSyncedEvent(event.guid).ok();
  return taken;
}

void DiskCleanup::RestoreIfPlaysCame(const models::FootballEvent& event) const {
  // A writer that found the event just before it went stores its play
  // after the look above; the time the folders took lets it land.
  auto left = plays_.GetPlaysForEvent(event.guid, 0);
  // Only a successful read that finds no plays lets the deletion stand; a failed read restores the
  // event too.
  if (left.ok() && left->empty()) return;
  // The restored record is the copy read at the start of the run.
  models::FootballEvent restored = event;
  const apperrors::Status saved = events_.SaveEvent(restored);
  if (!saved.ok()) {
    logging::Error("diskCleanup:Error restoring event " + event.guid + " ", saved.message());
    return;
  }
  logging::Info("Restored event " + event.guid + ": plays were stored into it as it went");
}

void DiskCleanup::AwaitFoldersGone(const models::Plays& plays) const {
  const queues::media::MediaFolders folders = options_.folders();
  const std::string team = media::EscapeSegment(options_.team_guid());
  std::vector<std::string> paths;
  for (const models::Play& play : plays) {
    const std::string guid = media::EscapeSegment(play.guid);
    paths.push_back(folders.images + "/" + team + "/" + guid);
    paths.push_back(folders.videos + "/" + team + "/" + guid);
  }
  // The loop polls every poll_interval. It returns at once when no path exists, including when
  // there are no plays, and after folder_wait at most.
  const auto deadline = std::chrono::steady_clock::now() + options_.folder_wait;
  for (;;) {
    bool any = false;
    for (const std::string& p : paths) any = any || Exists(p);
    if (!any || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(options_.poll_interval);
  }
}

// Per-play failures are skipped and media errors are ignored. kSyncedMediaAgeHours is 336, which
// is 14 days.
void DiskCleanup::CleanupSyncedEvents() const {
  logging::Info("Cleaning Synced Events");
  auto events = events_.GetSyncedEvents();
  if (!events.ok()) {
    logging::Error("cleanupSyncedEvents:Error getting events", events.status().message());
    return;
  }
  for (const models::FootballEvent& event : *events) {
    auto plays = plays_.GetPlaysForEvent(event.guid, 0);
    if (!plays.ok()) continue;
    for (const models::Play& play : *plays) {
      if (Qualifies(play))
        media_.DeleteOldMediaForPlay(play.guid, kSyncedMediaAgeHours).IgnoreError();
    }
  }
}

DiskCleanup& ProcessDiskCleanup() {
  // The function-local static is built once, even with concurrent first calls, and is never
  // destroyed.
  static auto* const cleanup = new DiskCleanup();
  return *cleanup;
}

void CleanupSyncedEvents() { ProcessDiskCleanup().CleanupSyncedEvents(); }

void CheckDiskSpace() { ProcessDiskCleanup().CheckDiskSpace(); }

}  // namespace services
