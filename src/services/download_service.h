// The event video download and its status monitor. DownloadEvent refreshes
// an event's plays from the remote party of the mode, queues one download
// item per video on the "videoQueue", angle by angle in the sorted angle
// order, and registers each file under its event; the timed monitor
// ("eventDownloadExport", every 2 seconds) recomputes each registered
// event's totals from the store, sends throttled partial "download"
// messages, and once none of an event's items waits (in the queue or for a
// retry) sends the final totals, completes the event's export and forgets
// that event (only that one). When a folder "autoExport" exists under the
// root folder at the first download, each queued video is copied there
// under a readable name once it has arrived (an existing copy is never
// overwritten; a copy whose video has not arrived when its event's
// download ends is forgotten). When nothing of an event is queued, its
// final totals go out at once, and its export ends.
// Safe for concurrent use. Locks, in order: the queueing lock; the
// registrations; the present-file cache; the auto-export list. None is
// held while a message goes out or the export is called.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apperrors/status.h"
#include "models/downloads.h"
#include "models/events.h"
#include "models/fields.h"
#include "models/plays.h"

namespace repos::db {
class PlaysRepository;
}  // namespace repos::db

namespace services {

// The Info of the "download" and "export" totals messages.
struct DownloadTotals {
  std::string event_guid;
  int64_t total = 0;       // videos of the event's plays that are not deleted
  int64_t downloaded = 0;  // of those, present (and, while exporting, exported)

  LV_VISIT_FIELDS(DownloadTotals, s, v) {
    v(models::FieldInfo{"EventGuid", "EventGuid", "-"}, s.event_guid);
    v(models::FieldInfo{"Total", "Total", "-"}, s.total);
    v(models::FieldInfo{"Downloaded", "Downloaded", "-"}, s.downloaded);
  }
  friend bool operator==(const DownloadTotals&, const DownloadTotals&) = default;
};

// The totals of the event's `plays` (deleted ones are left out): their
// videos, and of those the ones whose file is present. Reads no state of
// the download.
DownloadTotals PresentVideoTotals(const std::string& event_guid, const models::Plays& plays);

// What the download needs of the event export; the export installs its
// own. Without one, no event is being exported.
class ExportHooks {
 public:
  virtual ~ExportHooks() = default;
  virtual bool isEventExporting(const std::string& event_guid) = 0;
  // Copies one present video into the export tree when it is not there.
  virtual apperrors::Status exportVideo(const models::DownloadIdentifier& identifier,
                                        const models::FootballEvent& event) = 0;
  // Sends the "export" totals, writes the CSV files and ends the export,
  // when the event is being exported.
  virtual void completeExport(const std::string& event_guid, int64_t total, int64_t downloaded) = 0;
};
void SetExportHooks(std::shared_ptr<ExportHooks> hooks);

// Carries no state: every instance works on the one process-wide state,
// reading the stored plays through its repository.
class DownloadService {
 public:
  DownloadService();  // the process's stored plays
  // `plays` must outlive the instance (tests hand in a failing one).
  explicit DownloadService(const repos::db::PlaysRepository& plays) : plays_(plays) {}

  // Clears the cancelled flag, resets all download state, then by mode:
  // "cloud"/"lanclient" refresh and queue; "lanserver" completes an export
  // with the videos present or says "Cannot download plays in Host mode".
  void DownloadEvent(const std::string& event_guid) const;
  // Forgets every registered event: its waiting and retry items (after a
  // run under way), its registrations, the present-file cache.
  void downloadReset() const;
  // Sets the cancelled flag (a start still refreshing queues nothing).
  void SetCancelled() const;
  models::Download createDownloadVideoObject(const models::Play& play,
                                             const models::Play_Video& video) const;
  // Queues the play's videos angle by angle (a video of an angle missing
  // from the list is neither queued nor registered).
  void downloadVideoForPlay(const models::Play& play) const;
  // The timed pass.
  void MonitorDownloadAndExportEventStatus() const;
  // When the event is being exported: exports the present videos,
  // completes the export and returns true.
  bool checkIfExporting(const std::string& event_guid) const;

 private:
  // downloadVideoForPlay's queueing and registration, under the queueing
  // lock; the auto-export copies are made by the caller, outside it.
  // Returns the number of videos registered.
  int64_t QueuePlayVideos(const models::Play& play) const;

  const repos::db::PlaysRepository& plays_;
};

namespace testing {
// Test seam: the download state of a new process (auto-export test again
// at the next download; the export hooks removed).
void ResetDownloadState();
}  // namespace testing

}  // namespace services
