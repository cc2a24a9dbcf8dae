// ExportService: the export of one event for Hudl's importer. An export
// prepares the event's folder under ENV_EXPORTPATH, marks the event and
// starts its video download; the download monitor then hands over each
// video present on disk (exportVideo), which is copied into one folder per
// camera angle and camera as "Play%05d.mp4", and ends the export
// (completeExport), which writes one Hudl CSV file per angle and camera and
// sends the final "export" message.
// One export is active at a time: starting one, or cancelling the
// download, ends the one before (its client is told with an "export"
// message with Error set).
// Safe for concurrent use: the marks and the export's state sit under the
// service's mutex, the names handed out under the filename map's own lock;
// neither lock is held while the store, the download service, a file or a
// push message is used. Lock order: mu_ is never held while the filename
// map's lock is taken, nor the reverse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apperrors/status.h"
#include "concurrency/mutex.h"
#include "models/accounts.h"
#include "models/downloads.h"
#include "models/events.h"
#include "models/plays.h"
#include "repos/db/repo_context.h"

namespace services {

// What the export reads from the store. ExportStoreDb is the real one;
// tests wrap it to make a read fail.
class ExportStore {
 public:
  virtual ~ExportStore() = default;
  // Not stored: an empty event and no error.
  virtual apperrors::Result<models::FootballEvent> GetEvent(std::string_view event_guid) const = 0;
  virtual apperrors::Result<models::Code_Types> GetCodeTypes(int64_t sport_id) const = 0;
  // The event's plays, deleted ones included, by play number then creation
  // time.
  virtual apperrors::Result<models::Plays> GetPlaysForEvent(std::string_view event_guid) const = 0;
  // The export's own query, on a connection copy of its own: the event's
  // plays that are not deleted, in the order the database returns them.
  virtual apperrors::Result<models::Plays> GetActivePlaysInStoreOrder(
      std::string_view event_guid) const = 0;
};

class ExportStoreDb final : public ExportStore {
 public:
  ExportStoreDb();  // the process's context
  explicit ExportStoreDb(repos::db::RepoContext context);

  apperrors::Result<models::FootballEvent> GetEvent(std::string_view event_guid) const override;
  apperrors::Result<models::Code_Types> GetCodeTypes(int64_t sport_id) const override;
  apperrors::Result<models::Plays> GetPlaysForEvent(std::string_view event_guid) const override;
  apperrors::Result<models::Plays> GetActivePlaysInStoreOrder(
      std::string_view event_guid) const override;

 private:
  repos::db::RepoContext context_;
};

// The start of an event's video download, which an export begins with. The
// download may hand videos to exportVideo and call completeExport before it
// returns (when nothing is to be fetched) or later, from the download
// monitor.
class EventDownloader {
 public:
  virtual ~EventDownloader() = default;
  virtual void DownloadEvent(std::string_view event_guid) = 0;
};

// The names handed out to the videos of one export: one name per key (an
// angle folder, play and camera), made unique among the names given by
// appending "~1", "~2", ...
// Safe for concurrent use; a name once given stays with its key until
// clear.
class filenameMapper {
 public:
  void clear() EXCLUDES(mu_);
  // The name of `key`: the one given before, else `proposed`, or the first
  // of proposed + "~1", "~2", ... that no key has; stored for the key.
  std::string forceGet(const std::string& key, const std::string& proposed) EXCLUDES(mu_);

 private:
  bool search(const std::string& name) const REQUIRES(mu_);

  concurrency::SharedMutex mu_;
  std::unordered_map<std::string, std::string> items_ GUARDED_BY(mu_);
  std::unordered_set<std::string> names_ GUARDED_BY(mu_);  // the values of items_
};

// Test seams; the service uses the defaults.
struct ExportOptions {
  std::string export_path;  // the export folder; empty: ENV_EXPORTPATH
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

class ExportService {
 public:
  // The store over `store`'s context; the download is `downloader`'s.
  // Both must outlive the service.
  ExportService(const ExportStore& store, EventDownloader& downloader, ExportOptions options = {});
  ExportService(const ExportService&) = delete;
  ExportService& operator=(const ExportService&) = delete;

  // Starts the export of the event; its outcome reaches the desktop client
  // as "download" and "export" messages. Failures to read the code types or
  // the plays are logged ("Cannot get code types ", "Cannot preload
  // plays ") and change nothing; a folder that cannot be deleted is logged
  // ("Cannot delete export folder ") and reported with "download" and
  // "export" messages "Cannot delete export folder" (Error set), and the
  // export ends there. Otherwise the event is marked and its download
  // started.
  void ExportEvent(std::string_view event_guid) EXCLUDES(mu_);

  // The event's export folder, which is opened with `xdg-open` without
  // waiting for it (a failure to start it is ignored); the empty text, and
  // nothing opened, when the event cannot be read. The folder need not
  // exist.
  std::string OpenExportFolder(std::string_view event_guid) EXCLUDES(mu_);

  // True while the event's export runs (from its start to its completion
  // or the start of another export).
  bool isEventExporting(std::string_view event_guid) const EXCLUDES(mu_);

  // Puts the video that `identifier` names, present on disk, into the
  // export tree, dated by its play number. A file already in the tree is
  // no failure (it is left as it is). A play or video the export does not
  // hold is looked for again in the event's stored plays (the download
  // stores those it brings), and is NotFound when it is not there either;
  // an event other than the running export's fails. Returns those
  // failures, or that of the copy (no file is left in the tree then) or of
  // the dating: a failed video is not to be counted as exported.
  apperrors::Status exportVideo(const models::DownloadIdentifier& identifier,
                                const models::FootballEvent& event) EXCLUDES(mu_);

  // Ends the event's export when it is marked, otherwise does nothing:
  // writes its CSV files, then sends "export" with the totals, Error set
  // when `downloaded` differs from `total` or a CSV file could not be
  // written, and ends the export. Two calls for one export complete it
  // once.
  void completeExport(std::string_view event_guid, int64_t total, int64_t downloaded) EXCLUDES(mu_);

  // Ends the running export, when there is one, without its CSV files:
  // its client gets the final "export" message with Message "Export
  // cancelled" and Error set, whose totals are the videos of the event's
  // plays that are not deleted and of those the ones present (0 and 0 when
  // the plays cannot be read).
  void CancelExport() EXCLUDES(mu_);

  // Writes one CSV file per camera and angle that a video of the event's
  // active plays has; returns the first failure (the event, the code types
  // or the plays cannot be read, or a file cannot be written); the other
  // files are still written.
  apperrors::Status ExportPlayDataToCSVForEvent(std::string_view event_guid) EXCLUDES(mu_);

  // The event's export folder: the export folder + "/" + its UTC date and
  // time + "-" + its cleaned name.
  std::string EventFolder(const models::FootballEvent& event) const;

 private:
  using PlaysPtr = std::shared_ptr<const models::Plays>;

  // The running export's plays: loaded while none are held, or whenever
  // `reload`; an error for an event other than the running export's.
  apperrors::Result<PlaysPtr> populatePlaysForEvent(std::string_view event_guid, bool reload)
      EXCLUDES(mu_);
  apperrors::Status deleteExportFolder(std::string_view event_guid);
  std::string ExportRoot() const;
  std::chrono::system_clock::time_point Now() const;
  // The marked events, now unmarked.
  std::vector<std::string> exportReset() EXCLUDES(mu_);

  const ExportStore& store_;
  EventDownloader& downloader_;
  const ExportOptions options_;
  filenameMapper filenames_;

  mutable concurrency::Mutex mu_;
  std::unordered_set<std::string> current_exporting_events_ GUARDED_BY(mu_);
  models::Code_Types code_types_ GUARDED_BY(mu_);  // name the angle folders
  PlaysPtr event_plays_ GUARDED_BY(mu_);           // null or empty: not loaded
  std::string export_event_guid_ GUARDED_BY(mu_);  // the event event_plays_ belongs to
  uint64_t export_run_ GUARDED_BY(mu_) = 0;        // export starts so far
  int64_t num_event_plays_ GUARDED_BY(mu_) = 0;
  std::chrono::system_clock::time_point export_start_time_ GUARDED_BY(mu_);
};

// Makes the download service hand its videos and completions to `service`
// (which must live as long as the process).
void InstallExportHooks(ExportService& service);

// The process's export service, over the process's store; its videos come
// through the download service, whose monitor completes the export. Made
// on first use, which installs its hooks.
ExportService& DefaultExportService();

// --- The names of the export tree -------------------------------------------

// The time in UTC as YYYYMMDD-hhmmss.
std::string exportTimeFormat(const models::Time& time);

// The folder name part of the event: its name, or "Game" (type 1) or
// "Practice" (type 2) when it has none, cleaned by AlphaNumericString and
// cut to 25 characters.
std::string ExportEventName(const models::FootballEvent& event);

// The name of the angle `angle_id` for the folders: the name of the first
// code with that id, scanning the code types in order, with "/" written as
// "-"; nullopt when no code has that id.
std::optional<std::string> getAngleNameFromId(int64_t angle_id,
                                              const models::Code_Types& code_types);

// The angle folder's own name: A + "-" + camera, the camera alone for an
// unnamed angle, or empty for an angle no code knows (its files lie in the
// event folder).
std::string AngleFolderName(int64_t camera_id, int64_t angle_id,
                            const models::Code_Types& code_types);

// The angle folder under `event_folder`.
std::string exportPathPrefix(const std::string& event_folder, int64_t camera_id, int64_t angle_id,
                             const models::Code_Types& code_types);

// event_folder + "/Hudl-" + the angle folder's own name + ".csv".
std::string createCSVPathAndFileName(const std::string& event_folder, int64_t camera_id,
                                     int64_t angle_id, const models::Code_Types& code_types);

// "Play" and the play number, zero-padded to five characters as printf's
// "%05d" does: 7 gives Play00007, -2 gives Play-0002.
std::string PlayFileBaseName(int64_t play_number);

// The time of an exported video: `start` + (play number - plays - 1)
// minutes.
std::chrono::system_clock::time_point ExportFileTime(std::chrono::system_clock::time_point start,
                                                     int64_t play_number, int64_t num_event_plays);

// One camera and angle of an event's media.
struct CameraAngle {
  int64_t camera_id = 0;
  int64_t angle_id = 0;
  friend bool operator==(const CameraAngle&, const CameraAngle&) = default;
};

// The distinct camera and angle pairs of the plays' images, then videos,
// play by play, in order of first appearance.
std::vector<CameraAngle> DistinctCameraAndAngles(const models::Plays& plays);

}  // namespace services
