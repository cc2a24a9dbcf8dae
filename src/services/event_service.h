// The event service's per-event play counts: read every 2 seconds while a
// desktop client is connected, kept for the delayed-trade poster, handed to
// the plays-to-upload tracker and pushed to the desktop clients; the way in
// to an event's export, video download and their cancel; and the hosting
// of events for the LAN clients.
// Safe for concurrent use.
#pragma once

#include <chrono>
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

  // ---- Downloads, cancel and hosting of events

  // Starts downloading the event's play videos through the process's
  // DownloadService; the outcome reaches the desktop client as push
  // messages.
  void DownloadEvent(std::string_view event_guid) const;
  // Cancels whatever download and export runs, whatever GUID is given (the
  // empty one included): sets the download's cancelled flag, then resets
  // all downloads, so every event's videos leave the video queue (a video
  // download in progress finishes first), and ends a running export with a
  // final "export" message "Export cancelled" (Error set).
  void CancelDownloadExportEvent(std::string_view event_guid) const;
  // Sets the stored event's `hosted` flag and stamps the current revision;
  // the store's error, "not found" for an event that is not stored.
  apperrors::Status HostEvent(std::string_view event_guid, bool hosted) const;
  // Ends the hosting of every hosted event, of any team, dated before
  // today's 00:00:00 or after today's 23:59:59 in the machine's local time
  // zone. A failed read does nothing; failed writes are skipped.
  void TurnOffOldHostedEvents() const;
  // The same with "today" the local day of `now` (a test seam).
  void TurnOffOldHostedEventsAt(std::chrono::system_clock::time_point now) const;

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
