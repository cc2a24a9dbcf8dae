/*
 * Exports a football event to a folder tree under the export root. ExportEvent loads code types
 * and plays, ends any earlier export, deletes the event's old folder and hands the download to an
 * EventDownloader, whose hooks call exportVideo for each video and completeExport at the end.
 * exportVideo copies each video into a camera/angle folder as a numbered Play file with a computed
 * timestamp. completeExport writes Hudl CSV files per camera and angle and pushes the totals over
 * the socket. State shared between these calls sits under mu_, and export_run_ lets a late plays
 * load see that another export began.
 */
#include "services/export_service.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "db/connection.h"
#include "logging/log.h"
#include "models/bson_form.h"
#include "repos/db/code_types_db.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/socket/socket_service.h"
#include "services/download_service.h"
#include "services/hudl_csv.h"
#include "services/media/path_service.h"
#include "setup/environment/environment.h"
#include "system_status/common/command_runner.h"
#include "utils/alphanumeric.h"
#include "utils/files.h"

namespace services {
namespace {

constexpr int64_t kSportId = 1;  // football
// Event names are cut to this many bytes after filtering.
constexpr size_t kMaxEventNameLength = 25;
constexpr char kExportEvent[] = "export";
constexpr char kDownloadEvent[] = "download";
constexpr char kCannotDeleteExportFolder[] = "Cannot delete export folder";
constexpr char kSupersededExport[] = "Export stopped: another export started";
constexpr char kCannotWriteCsv[] = "Cannot write the export's CSV files";
constexpr char kCancelledExport[] = "Export cancelled";

// Sends one export totals message, never partial; error marks an export that failed or was ended.
void SendTotals(const char* event, const DownloadTotals& totals, const std::string& message,
                bool error) {
  repos::socket::SocketService{}.CreateMessageAndSend(event, repos::socket::Info::Of(totals),
                                                      message, false, error);
}

const models::Play* FindPlay(const models::Plays& plays, std::string_view guid) {
  for (const models::Play& play : plays) {
    if (play.guid == guid) return &play;
  }
  return nullptr;
}

// A video matches only by the guid of its first rendition, so a video with no renditions never
// matches.
const models::Play_Video* FindVideo(const models::Play& play, std::string_view rendition_guid) {
  if (!play.videos) return nullptr;
  for (const models::Play_Video& video : *play.videos) {
    if (!video.renditions_attributes.empty() &&
        video.renditions_attributes.front().guid == rendition_guid) {
      return &video;
    }
  }
  return nullptr;
}

bool HasVideoOf(const models::Play& play, const CameraAngle& pair) {
  if (!play.videos) return false;
  for (const models::Play_Video& video : *play.videos) {
    if (video.camera_id == pair.camera_id && video.angle_id == pair.angle_id) return true;
  }
  return false;
}

}  // namespace

// --- The store --------------------------------------------------------------

ExportStoreDb::ExportStoreDb() : ExportStoreDb(repos::db::DefaultRepoContext()) {}

ExportStoreDb::ExportStoreDb(repos::db::RepoContext context) : context_(std::move(context)) {}

apperrors::Result<models::FootballEvent> ExportStoreDb::GetEvent(
    std::string_view event_guid) const {
  return repos::db::EventsDb(context_).GetEvent(event_guid);
}

// Code types come from a CodeTypesDb built without this store's context, unlike the other reads.
apperrors::Result<models::Code_Types> ExportStoreDb::GetCodeTypes(int64_t sport_id) const {
  return repos::db::CodeTypesDb().GetCodeTypes(sport_id);
}

apperrors::Result<models::Plays> ExportStoreDb::GetPlaysForEvent(
    std::string_view event_guid) const {
  return repos::db::PlaysDb(context_).GetPlaysForEvent(event_guid, 0);
}

// Reads the plays collection directly through a copied session, in the store's order and leaving
// out documents marked deleted; context_ is not used here.
apperrors::Result<models::Plays> ExportStoreDb::GetActivePlaysInStoreOrder(
    std::string_view event_guid) const {
  ASSIGN_OR_RETURN(db::Connection connection, db::CopySession());
  const bsondoc::Document selector{{"football_event_guid", bsondoc::Value(std::string(event_guid))},
                                   {"deleted", bsondoc::Value(false)}};
  ASSIGN_OR_RETURN(std::vector<bsondoc::Document> docs,
                   connection.FindAll(repos::db::kPlaysCollection, selector));
  // The list is sized first and filled in place in the order the documents came.
  models::Plays plays(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) models::FromDocument(docs[i], &plays[i]);
  return plays;
}

// --- Names ------------------------------------------------------------------

void filenameMapper::clear() {
  concurrency::WriterLock lock(mu_);
  items_.clear();
  names_.clear();
}

// Takes no lock of its own; forceGet calls it while already holding the writer lock.
bool filenameMapper::search(const std::string& name) const { return names_.count(name) > 0; }

// Returns the name already given to key; otherwise picks the first free one of proposed,
// proposed~1, proposed~2 and so on, and records it. Example: with Play00002 taken by another key,
// a new key gets Play00002~1.
std::string filenameMapper::forceGet(const std::string& key, const std::string& proposed) {
  concurrency::WriterLock lock(mu_);
  if (auto it = items_.find(key); it != items_.end()) return it->second;
  std::string candidate = proposed;
  for (int64_t k = 1; search(candidate); ++k) candidate = proposed + "~" + std::to_string(k);
  items_.emplace(key, candidate);
  names_.insert(candidate);
  return candidate;
}

// Formats in UTC whatever the machine's zone, e.g. 14:07:09 UTC on 5 March 2017 gives
// 20170305-140709.
std::string exportTimeFormat(const models::Time& time) {
  const models::CivilTime c = time.InUtc().Civil();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d-%02d%02d%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// An unnamed event takes "Game" for type 1 or "Practice" for type 2, and other types stay empty;
// the name is then filtered, as the tests expect "Week-3-Eagles-vs-Hawks" from "Week 3: Eagles vs.
// Hawks!", and cut to 25 bytes.
std::string ExportEventName(const models::FootballEvent& event) {
  std::string name = event.name;
  if (name.empty()) {
    if (event.event_type_id == 1) name = "Game";
    if (event.event_type_id == 2) name = "Practice";
  }
  name = utils::AlphaNumericString(name);
  if (name.size() > kMaxEventNameLength) name.resize(kMaxEventNameLength);
  return name;
}

// Returns the name of the first code, across all code types, whose id is angle_id, with each '/'
// turned to '-' so the name stays a single folder level; nullopt when no code has that id.
std::optional<std::string> getAngleNameFromId(int64_t angle_id,
                                              const models::Code_Types& code_types) {
  for (const models::Code_Type& code_type : code_types) {
    if (!code_type.codes) continue;
    for (const models::Code& code : *code_type.codes) {
      if (code.id != angle_id) continue;
      std::string name = code.name;
      for (char& c : name) {
        if (c == '/') c = '-';
      }
      return name;
    }
  }
  return std::nullopt;
}

std::string AngleFolderName(int64_t camera_id, int64_t angle_id,
                            const models::Code_Types& code_types) {
  const std::optional<std::string> angle = getAngleNameFromId(angle_id, code_types);
  // An unknown angle gives an empty name, which exportPathPrefix reads as no subfolder.
  if (!angle) return "";
  // A known angle with an empty name uses the camera id alone, e.g. "3"; otherwise the result
  // looks like "Sideline-3".
  if (angle->empty()) return std::to_string(camera_id);
  return *angle + "-" + std::to_string(camera_id);
}

std::string exportPathPrefix(const std::string& event_folder, int64_t camera_id, int64_t angle_id,
                             const models::Code_Types& code_types) {
  const std::string name = AngleFolderName(camera_id, angle_id, code_types);
  return name.empty() ? event_folder : event_folder + "/" + name;
}

std::string createCSVPathAndFileName(const std::string& event_folder, int64_t camera_id,
                                     int64_t angle_id, const models::Code_Types& code_types) {
  // With an unknown angle the file is "Hudl-.csv" directly in the event folder.
  return event_folder + "/Hudl-" + AngleFolderName(camera_id, angle_id, code_types) + ".csv";
}

std::string PlayFileBaseName(int64_t play_number) {
  char buf[32];
  // Pads to five digits, e.g. 2 gives Play00002; larger numbers widen rather than being cut.
  std::snprintf(buf, sizeof buf, "Play%05lld", static_cast<long long>(play_number));
  return buf;
}

std::chrono::system_clock::time_point ExportFileTime(std::chrono::system_clock::time_point start,
                                                     int64_t play_number, int64_t num_event_plays) {
  // Play files are dated one minute apart, ending one minute before the start: play 2 of 2 gives 2
  // - 2 - 1 = -1 minute, so noon gives 11:59:00.
  return start + std::chrono::minutes(play_number - num_event_plays - 1);
}

// Pairs keep the order they are first seen in, images before videos within each play; duplicates
// are found by a linear search over the pairs kept so far.
std::vector<CameraAngle> DistinctCameraAndAngles(const models::Plays& plays) {
  std::vector<CameraAngle> pairs;
  const auto add = [&pairs](int64_t camera_id, int64_t angle_id) {
    const CameraAngle pair{camera_id, angle_id};
    for (const CameraAngle& seen : pairs) {
      if (seen == pair) return;
    }
    pairs.push_back(pair);
  };
  for (const models::Play& play : plays) {
    if (play.images) {
      for (const models::Play_Image& image : *play.images) add(image.camera_id, image.angle_id);
    }
    if (play.videos) {
      for (const models::Play_Video& video : *play.videos) add(video.camera_id, video.angle_id);
    }
  }
  return pairs;
}

// --- The service ------------------------------------------------------------

ExportService::ExportService(const ExportStore& store, EventDownloader& downloader,
                             ExportOptions options)
    : store_(store), downloader_(downloader), options_(std::move(options)) {}

std::string ExportService::ExportRoot() const {
  // An export_path in the options wins over the environment variable; with neither set the root is
  // empty, so folders begin with "/".
  if (!options_.export_path.empty()) return options_.export_path;
  const char* path = std::getenv(setup::environment::kExportPath);
  return path == nullptr ? std::string() : std::string(path);
}

std::chrono::system_clock::time_point ExportService::Now() const {
  // A set options_.now replaces the system clock for the export's start time.
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

std::string ExportService::EventFolder(const models::FootballEvent& event) const {
  // The folder depends only on the event's date, name and type, so ExportEvent, exportVideo, the
  // CSV writer and OpenExportFolder all reach the same folder.
  return ExportRoot() + "/" + exportTimeFormat(event.date) + "-" + ExportEventName(event);
}

bool ExportService::isEventExporting(std::string_view event_guid) const {
  concurrency::MutexLock lock(mu_);
  return current_exporting_events_.count(std::string(event_guid)) > 0;
}

// Takes and clears all marks under one lock, so each mark goes to one caller, and a later
// completeExport for that event finds nothing to end.
std::vector<std::string> ExportService::exportReset() {
  concurrency::MutexLock lock(mu_);
  std::vector<std::string> marked(current_exporting_events_.begin(),
                                  current_exporting_events_.end());
  current_exporting_events_.clear();
  return marked;
}

apperrors::Result<ExportService::PlaysPtr> ExportService::populatePlaysForEvent(
    std::string_view event_guid, bool reload) {
  // The run number seen before the read; a different number afterwards means another export
  // started meanwhile.
  uint64_t run = 0;
  {
    concurrency::MutexLock lock(mu_);
    // The list is the running export's: a late call for an export that
    // another start ended must not fill it with its own event's plays.
    if (event_guid != export_event_guid_) {
      return apperrors::Status::FailedPrecondition("The event " + std::string(event_guid) +
                                                   " is not the one being exported");
    }
    // Without reload, a non-empty cached list is reused; an empty or missing one is loaded again.
    if (!reload && event_plays_ && !event_plays_->empty()) return event_plays_;
    run = export_run_;
  }
  // The store is read outside the lock, so a new export may start during the read.
  ASSIGN_OR_RETURN(models::Plays plays, store_.GetPlaysForEvent(event_guid));
  auto loaded = std::make_shared<const models::Plays>(std::move(plays));
  concurrency::MutexLock lock(mu_);
  // The list is cached only when no export started meanwhile, but it is still returned to this
  // caller.
  if (run == export_run_) event_plays_ = loaded;
  return loaded;
}

apperrors::Status ExportService::deleteExportFolder(std::string_view event_guid) {
  auto event = store_.GetEvent(event_guid);
  if (!event.ok()) {
    logging::Error(event.status());
    return event.status();
  }
  const std::string folder = EventFolder(*event);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (!ec) return apperrors::Status::Ok();
  // What is gone need not be removed: only a folder left with entries fails.
  auto empty = utils::IsDirectoryEmpty(folder);
  // A failed emptiness check also ends in the Internal error.
  if (empty.ok() && *empty) return apperrors::Status::Ok();
  return apperrors::Status::Internal("remove " + folder + ": " + ec.message());
}

void ExportService::ExportEvent(std::string_view event_guid) {
  // Names handed out by the previous export are forgotten, so this export's plays get their plain
  // names again.
  filenames_.clear();
  {
    concurrency::MutexLock lock(mu_);
    // The previous export's list is dropped at once, before the new one is read.
    event_plays_.reset();
  }
  auto code_types = store_.GetCodeTypes(kSportId);
  if (!code_types.ok()) {
    logging::Error("Cannot get code types ", code_types.status());
    // On this failure, and on a failed plays read, the function returns without ending the earlier
    // export or sending any message.
    return;
  }
  // Loaded here, not through populatePlaysForEvent: a copy of the export
  // before that is still running must not leave its event's plays.
  auto plays = store_.GetPlaysForEvent(event_guid);
  if (!plays.ok()) {
    logging::Error("Cannot preload plays ", plays.status());
    return;
  }
  {
    concurrency::MutexLock lock(mu_);
    code_types_ = std::move(code_types).value();
    num_event_plays_ = static_cast<int64_t>(plays->size());
    event_plays_ = std::make_shared<const models::Plays>(std::move(plays).value());
    export_event_guid_ = std::string(event_guid);
    // Bumping the run makes any populatePlaysForEvent load already under way keep its result out
    // of the cache.
    ++export_run_;
    export_start_time_ = Now();
  }
  // The client of an export that this one ends waits for its last message.
  for (const std::string& superseded : exportReset()) {
    // Restarting the same event sends no superseded message for it.
    if (superseded == event_guid) continue;
    SendTotals(kExportEvent, DownloadTotals{.event_guid = superseded}, kSupersededExport, true);
  }
  // On a failed delete both a download and an export error go out, and the event is left unmarked,
  // so completeExport for it does nothing.
  if (apperrors::Status deleted = deleteExportFolder(event_guid); !deleted.ok()) {
    logging::Error("Cannot delete export folder ", deleted);
    repos::socket::SocketService{}.CreateMessageAndSend(kDownloadEvent, repos::socket::Info::None(),
                                                        kCannotDeleteExportFolder, false, true);
    SendTotals(kExportEvent, DownloadTotals{.event_guid = std::string(event_guid)},
               kCannotDeleteExportFolder, true);
    return;
  }
  {
    concurrency::MutexLock lock(mu_);
    // The mark is set only after the folder is cleared and before the download starts, so the
    // hooks see this event as exporting.
    current_exporting_events_.insert(std::string(event_guid));
  }
  downloader_.DownloadEvent(event_guid);
}

// Returns the event folder without creating it; an unreadable event gives "" and nothing is
// opened.
std::string ExportService::OpenExportFolder(std::string_view event_guid) {
  auto event = store_.GetEvent(event_guid);
  if (!event.ok()) {
    logging::Error(event.status());
    return "";
  }
  const std::string folder = EventFolder(*event);
  system_status::common::Command open;
  open.program = "xdg-open";
  open.args = {folder};
  system_status::common::StartDetachedCommand(open).IgnoreError();  // the path is answered anyway
  return folder;
}

apperrors::Status ExportService::exportVideo(const models::DownloadIdentifier& identifier,
                                             const models::FootballEvent& event) {
  // The first lookup uses the cached list; the reload below happens only when the play or video is
  // missing.
  ASSIGN_OR_RETURN(PlaysPtr plays, populatePlaysForEvent(event.guid, /*reload=*/false));
  const models::Play* play = FindPlay(*plays, identifier.play_guid);
  const models::Play_Video* video =
      play == nullptr ? nullptr : FindVideo(*play, identifier.video_rendition_guid);
  if (video == nullptr) {
    // The download stores the plays it brings after the list was read at
    // the start: read it again, so that those are exported and listed.
    ASSIGN_OR_RETURN(plays, populatePlaysForEvent(event.guid, /*reload=*/true));
    play = FindPlay(*plays, identifier.play_guid);
    video = play == nullptr ? nullptr : FindVideo(*play, identifier.video_rendition_guid);
  }
  // Not copied, so not to be counted as exported.
  if (play == nullptr) {
    return apperrors::Status::NotFound("The export holds no play " + identifier.play_guid);
  }
  if (video == nullptr) {
    return apperrors::Status::NotFound("The export holds no video " +
                                       identifier.video_rendition_guid);
  }

  // Copies are taken under the lock, so a new ExportEvent may replace the originals while the file
  // is copied.
  models::Code_Types code_types;
  int64_t num_event_plays = 0;
  std::chrono::system_clock::time_point start;
  {
    concurrency::MutexLock lock(mu_);
    code_types = code_types_;
    num_event_plays = num_event_plays_;
    start = export_start_time_;
  }
  const std::string folder =
      exportPathPrefix(EventFolder(event), video->camera_id, video->angle_id, code_types);
  RETURN_IF_ERROR(utils::MakePath(folder));
  // The key ties a name to one play and camera within the folder: the same video again reuses its
  // name, while another play with the same number gets a ~1 suffix.
  const std::string key = folder + "/" + play->guid + "-" + std::to_string(video->camera_id);
  const std::string path =
      filenames_.forceGet(key, folder + "/" + PlayFileBaseName(play->play_number)) + ".mp4";
  // An existing file counts as success and is neither copied nor re-dated.
  if (utils::FileExists(path)) return apperrors::Status::Ok();
  // CopyFile writes under a temporary name and renames when complete, so
  // a file in the tree is always whole.
  RETURN_IF_ERROR(utils::CopyFile(media::PathService().GetLocalVideoPathForPlay(*video), path));
  // E.g. play 2 of 2 plays started at noon is dated 11:59:00, as the tests expect.
  return utils::SetTimestamps(path, ExportFileTime(start, play->play_number, num_event_plays));
}

void ExportService::completeExport(std::string_view event_guid, int64_t total, int64_t downloaded) {
  {
    // Taking the mark ends the export here, so it completes once even when
    // the monitor and a download start both complete it.
    concurrency::MutexLock lock(mu_);
    // An event not marked, or already completed or reset, returns here with no CSV and no message.
    if (current_exporting_events_.erase(std::string(event_guid)) == 0) return;
  }
  // A CSV failure is logged, and the totals are still sent below.
  const apperrors::Status csv = ExportPlayDataToCSVForEvent(event_guid);
  if (!csv.ok()) logging::Error("Cannot write export CSV files ", csv);
  // The message is an error when not every video downloaded or the CSV failed; e.g. 10 of 10 with
  // CSV written sends no error.
  SendTotals(kExportEvent,
             DownloadTotals{
                 .event_guid = std::string(event_guid), .total = total, .downloaded = downloaded},
             csv.ok() ? "" : kCannotWriteCsv, total != downloaded || !csv.ok());
}

void ExportService::CancelExport() {
  for (const std::string& cancelled : exportReset()) {
    // The export ends here, so its count is of the videos present.
    auto plays = store_.GetPlaysForEvent(cancelled);
    // A failed plays read sends totals that hold only the event guid.
    const DownloadTotals totals = plays.ok() ? PresentVideoTotals(cancelled, *plays)
                                             : DownloadTotals{.event_guid = cancelled};
    SendTotals(kExportEvent, totals, kCancelledExport, true);
  }
}

apperrors::Status ExportService::ExportPlayDataToCSVForEvent(std::string_view event_guid) {
  ASSIGN_OR_RETURN(models::FootballEvent event, store_.GetEvent(event_guid));
  ASSIGN_OR_RETURN(models::Code_Types csv_code_types, store_.GetCodeTypes(kSportId));
  // The active plays decide which camera/angle pairs get a folder; the CSV rows come from the
  // export's cached list.
  ASSIGN_OR_RETURN(models::Plays active, store_.GetActivePlaysInStoreOrder(event_guid));
  models::Code_Types folder_code_types;
  PlaysPtr plays;
  {
    concurrency::MutexLock lock(mu_);
    folder_code_types = code_types_;
    plays = event_plays_;
  }
  const std::string event_folder = EventFolder(event);
  apperrors::Status first_failure;
  // Only the first failure is kept, and later steps still run, so one failed folder or file does
  // not stop the rest.
  const auto keep = [&first_failure](apperrors::Status status) {
    if (first_failure.ok() && !status.ok()) first_failure = std::move(status);
  };
  for (const CameraAngle& pair : DistinctCameraAndAngles(active)) {
    keep(utils::MakePath(
        exportPathPrefix(event_folder, pair.camera_id, pair.angle_id, folder_code_types)));
    models::Plays listed;
    if (plays) {
      for (const models::Play& play : *plays) {
        if (!play.deleted && HasVideoOf(play, pair)) listed.push_back(play);
      }
    }
    // The folder is made even when no listed play has a video of the pair, but then no CSV is
    // written.
    if (listed.empty()) continue;
    // Folder and file names use the export's code types, while the record set uses the code types
    // just read.
    keep(writeToCSVFile(
        createCSVPathAndFileName(event_folder, pair.camera_id, pair.angle_id, folder_code_types),
        createExportRecordSet(kHudlFormat, listed, csv_code_types)));
  }
  return first_failure;
}

// --- The process's export ---------------------------------------------------

namespace {

// The download service fetches the export's videos; its monitor hands them
// over and completes the export through the hooks.
class DownloadServiceDownloader final : public EventDownloader {
 public:
  void DownloadEvent(std::string_view event_guid) override {
    // A new DownloadService is built for each call.
    DownloadService().DownloadEvent(std::string(event_guid));
  }
};

class ServiceHooks final : public ExportHooks {
 public:
  explicit ServiceHooks(ExportService& service) : service_(service) {}
  bool isEventExporting(const std::string& event_guid) override {
    return service_.isEventExporting(event_guid);
  }
  apperrors::Status exportVideo(const models::DownloadIdentifier& identifier,
                                const models::FootballEvent& event) override {
    return service_.exportVideo(identifier, event);
  }
  void completeExport(const std::string& event_guid, int64_t total, int64_t downloaded) override {
    service_.completeExport(event_guid, total, downloaded);
  }

 private:
  ExportService& service_;
};

}  // namespace

void InstallExportHooks(ExportService& service) {
  // ServiceHooks holds a reference, so the service must outlive the installed hooks.
  SetExportHooks(std::make_shared<ServiceHooks>(service));
}

ExportService& DefaultExportService() {
  // Built once on first call through a function-local static and never deleted, so the store,
  // downloader and service live until the process ends.
  static ExportService* service = [] {
    // Used by request and timed tasks until the process ends.
    auto* s = new ExportService(*new ExportStoreDb(), *new DownloadServiceDownloader());
    // The hooks are installed before the service is first returned, so its downloads can reach
    // exportVideo and completeExport.
    InstallExportHooks(*s);
    return s;
  }();
  return *service;
}

}  // namespace services
