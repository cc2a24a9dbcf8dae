// The event service's per-event play counts: read every 2 seconds while a
// desktop client is connected, kept for the delayed-trade poster, handed to
// the plays-to-upload tracker and pushed to the desktop clients; and the
// way in to an event's export.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>

#include "apperrors/status.h"
#include "models/downloads.h"
#include "models/plays.h"
#include "queues/status/status.h"

namespace services {

class EventService {
 public:
  // The timed function "syncedUnsynced": reads the signed-in team's counts,
  // keeps them (none after a failed read or when no event has an active
  // play), passes them to SetPTU and pushes "syncedUnsynced" with them
  // (Info null when there are none).
  void TimedPlayCounts() const;

  // Starts the event's export through the process's ExportService; its
  // outcome reaches the desktop client as push messages.
  void ExportEvent(std::string_view event_guid) const;

  // --- Serving an event's plays (event_service_plays.cc) -------------------

  // The event's stored plays from `from_revision` on (0 or less: all),
  // deleted ones included, by play number then creation time. For each play
  // in order AutoDownloadPlay (PlayService) is started, then the progress
  // notices of all their videos (notifyEventDownloadStatus) on the notice
  // worker; returns without waiting for either. A failed read is returned
  // and nothing is started.
  apperrors::Result<models::Plays> ServePlaysForEvent(std::string_view event_guid,
                                                      int64_t from_revision) const;
  // For each video of each play, in order, notifyPlayVideoDownloadStatus
  // with the video's download (DownloadService::createDownloadVideoObject),
  // on the caller's thread.
  void notifyEventDownloadStatus(const models::Plays& plays) const;
  // Sends one bulk "progress" message for the download: the file's size as
  // Total and Length and Progress 100 when a file is at its local path,
  // else 0, 0 and 0; with the download's identifier.
  void notifyPlayVideoDownloadStatus(const models::Download& download) const;
};

// The counts the last TimedPlayCounts read; null when there are none.
queues::status::PlayCountsList GetSyncedUnsynced();

}  // namespace services
