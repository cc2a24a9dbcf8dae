// The two clean-ups that keep the media tree from filling the disk. The
// low-space clean-up ("checkDiskSpace", every 2 seconds) deletes the
// signed-in team's events that the cloud holds whole (the event, and every
// play, image and video of it, with a cloud id and synced), oldest date
// first, with their plays and media, while the file system of the media
// folder has fewer than 2,000,000,000 bytes free; it never takes an event
// that exists only here, nor the event being uploaded or hosted, so a
// coach's only copy of a recording is never what frees the disk. When
// nothing qualifies it deletes nothing and says so at most once a minute.
// After each event it measures again only once that event's play folders
// are gone (or a bounded wait has passed), so that one shortage does not
// delete more events than it needs to; an event whose media deletion
// cannot be queued keeps its records. It deletes only the plays it
// checked, each only while the cloud still holds it whole, and the event
// only once no play of it is left: a play recorded into an event while it
// is taken keeps its event and itself, and the event waits for a later
// round. The synced-media clean-up, run after each desktop sign-in,
// deletes the media of plays fully known to the cloud whose video folder
// has not changed for 14 days, keeping the records.
// Safe for concurrent use: at most one low-space clean-up runs at a time
// (its run flag is tested and set in one step); the synced-media clean-up
// may overlap it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "apperrors/status.h"
#include "models/events.h"
#include "queues/media/media_service.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"

namespace services {

inline constexpr uint64_t kMinimumFreeBytes = 2'000'000'000;
inline constexpr int64_t kSyncedMediaAgeHours = 336;

class DiskCleanup {
 public:
  // Moments of an event's deletion, told to the test seam of the options.
  enum class Stage {
    kChecked,       // found fit to go; nothing of it deleted yet
    kEventDeleted,  // its record is gone; the last look for plays stored meanwhile comes next
  };

  struct Options {
    // The free bytes of the media folder's file system.
    std::function<apperrors::Result<uint64_t>()> free_bytes;
    // Where the play folders lie.
    std::function<queues::media::MediaFolders()> folders;
    // The signed-in team's GUID, which names its folders.
    std::function<std::string()> team_guid;
    // The GUID of the event the desktop client is working on (its upload
    // queue's); "" when none.
    std::function<std::string()> event_in_use = [] { return std::string(); };
    // How often at most the clean-up says that nothing can be freed.
    std::chrono::milliseconds nothing_freed_interval{std::chrono::minutes(1)};
    // How long to wait, after an event, for its play folders to go.
    std::chrono::milliseconds folder_wait{std::chrono::seconds(30)};
    std::chrono::milliseconds poll_interval{std::chrono::milliseconds(50)};
    // Test seam: told of each stage an event's deletion reaches.
    std::function<void(Stage, const models::FootballEvent&)> stage_reached =
        [](Stage, const models::FootballEvent&) {};
  };

  // The process's form: the media folder of the environment, the profile's
  // team, the process's repositories and media delete queue.
  DiskCleanup();
  DiskCleanup(Options options, repos::db::EventsDb events, repos::db::PlaysDb plays,
              queues::media::MediaService media);

  // One tick of the low-space clean-up; returns at once while one runs.
  void CheckDiskSpace();
  // True when the measurement succeeds with fewer than kMinimumFreeBytes.
  bool ShouldCleanupMedia() const;
  // The synced-media clean-up.
  void CleanupSyncedEvents() const;

 private:
  // What hardDeleteEvent took.
  struct Taken {
    models::Plays plays;
    bool event = false;
  };

  void cleanupOldEventsHeadless();
  // Deletes the plays `checked` found fit to go that still are (each with
  // its media), then the event when no play of it remains and it is still
  // held by the cloud; `team_guid` names the folders.
  Taken hardDeleteEvent(const models::FootballEvent& event, const models::Plays& checked,
                        const std::string& team_guid) const;
  // Puts the deleted event back when a play was stored into it while it
  // went (or when that cannot be told).
  void RestoreIfPlaysCame(const models::FootballEvent& event) const;
  // Whether the event may go: the cloud holds it whole and nobody works on
  // it; `plays` are its plays, deleted ones included.
  bool HeldWholeByTheCloud(const models::FootballEvent& event, const models::Plays& plays) const;
  // Logs that nothing can be freed, at most once per nothing_freed_interval.
  void LogNothingFreed();
  // Waits until the play folders of `plays` are gone, at most folder_wait.
  void AwaitFoldersGone(const models::Plays& plays) const;

  Options options_;
  repos::db::EventsDb events_;
  repos::db::PlaysDb plays_;
  queues::media::MediaService media_;
  std::atomic<bool> cleanupRunning_{false};
  // When LogNothingFreed may log again (steady clock ticks); written only
  // by the one running clean-up.
  std::atomic<int64_t> nothing_freed_next_{0};
};

// The process's clean-up.
DiskCleanup& ProcessDiskCleanup();
// ProcessDiskCleanup().CleanupSyncedEvents().
void CleanupSyncedEvents();

}  // namespace services
