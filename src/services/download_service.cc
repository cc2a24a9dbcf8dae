/*
 * Tracks the download of event videos: it queues each play's videos on a priority queue, records
 * them per event, counts which local files exist, sends progress and final totals over the socket,
 * and passes present videos to the export hooks and an auto-export folder. All state lives in one
 * process-wide DownloadState, guarded by several locks taken in the order their annotations
 * declare. DownloadEvent clears everything, refreshes the event's plays from the remote side, then
 * queues their videos through QueuePlayVideos. MonitorDownloadAndExportEventStatus is called
 * repeatedly: it sends partial totals while an event still has queue items, then sends final
 * totals, completes any export and forgets the event. Auto-export copies are decided at queueing
 * time and made later by CopyArrivedAutoExports once the local file exists.
 */
#include "services/download_service.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "concurrency/mutex.h"
#include "current_user/client_settings.h"
#include "helpers/downloads.h"
#include "logging/log.h"
#include "queues/priority/download_item.h"
#include "queues/priority/priority_queue_manager.h"
#include "repos/api/online_status.h"
#include "repos/api/plays/plays_api.h"
#include "repos/db/events_db.h"
#include "repos/db/plays_db.h"
#include "repos/socket/message.h"
#include "repos/socket/socket_service.h"
#include "services/angles.h"
#include "services/media/path_service.h"
#include "setup/environment/environment.h"
#include "utils/files.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Minimum gap between two partial progress messages. If the last one went out 30 ms ago,
// BroadcastDownloadStatusMessage stays silent; if it went out 60 ms ago, it may send.
constexpr std::chrono::milliseconds kMessageThrottle{50};

// A copy of a queued video waiting for its file.
struct AutoExportCopy {
  // event_guid lets DropWaitingCopies pick one event's copies, local is the file whose arrival
  // triggers the copy, and destination is its path in the auto-export folder.
  std::string event_guid;
  std::string local;
  std::string destination;
};

// QueuePlayVideos holds queueing_mu while it takes events_mu and then copies_mu, which matches the
// ACQUIRED_AFTER order declared on the members.
struct DownloadState {
  concurrency::Mutex queueing_mu;  // serialises the queueing of one play's videos

  // currentDownloadingEvents: event -> local path -> identifier.
  concurrency::SharedMutex events_mu ACQUIRED_AFTER(queueing_mu);
  // Filled by QueuePlayVideos and emptied by ResetEvent or downloadReset; the monitor treats every
  // key as an event still in progress.
  std::map<std::string, std::map<std::string, models::DownloadIdentifier>> events
      GUARDED_BY(events_mu);
  // Per event, the present videos the last totals computation found.
  std::map<std::string, int64_t> highest_downloaded GUARDED_BY(events_mu);

  // currentDownloadingGuids: the paths found present, each with the event
  // whose count found it, so that the end of that event forgets them.
  concurrency::SharedMutex present_mu ACQUIRED_AFTER(events_mu);
  std::map<std::string, std::string> present GUARDED_BY(present_mu);

  concurrency::Mutex copies_mu ACQUIRED_AFTER(present_mu);
  std::vector<AutoExportCopy> copies GUARDED_BY(copies_mu);

  concurrency::Mutex hooks_mu;
  // Read only through Hooks(), which returns a copy of the pointer, so no caller runs hook code
  // while holding hooks_mu.
  std::shared_ptr<ExportHooks> hooks GUARDED_BY(hooks_mu);

  concurrency::Mutex auto_export_mu;
  // The folder probe runs once; only testing::ResetDownloadState clears auto_export_checked to
  // force a new probe.
  bool auto_export_checked GUARDED_BY(auto_export_mu) = false;
  bool auto_export_exists GUARDED_BY(auto_export_mu) = false;
  std::string auto_export_path GUARDED_BY(auto_export_mu);

  // cancelled is read once, by DownloadEvent after the refresh. populating makes monitor passes
  // return while DownloadEvent queues. monitoring keeps monitor passes from overlapping.
  // last_message_ms is shared by all events.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> populating{false};
  std::atomic<bool> monitoring{false};
  std::atomic<int64_t> last_message_ms{0};
};

DownloadState& State() {
  static auto* state = new DownloadState();  // process-wide, never destroyed
  return *state;
}

// Read on every call; an unset or empty variable falls back to "videoQueue".
std::string VideoQueue() {
  const char* name = std::getenv(setup::environment::kVideoQueue);
  return name != nullptr && *name != '\0' ? name : "videoQueue";
}

// The copied shared_ptr keeps the hooks alive for the caller even if SetExportHooks replaces them
// meanwhile.
std::shared_ptr<ExportHooks> Hooks() {
  DownloadState& s = State();
  concurrency::MutexLock lock(s.hooks_mu);
  return s.hooks;
}

// With no hooks installed, no event counts as exporting.
bool IsEventExporting(const std::string& event_guid) {
  auto hooks = Hooks();
  return hooks && hooks->isEventExporting(event_guid);
}

void CompleteExport(const std::string& event_guid, int64_t total, int64_t downloaded) {
  if (auto hooks = Hooks()) hooks->completeExport(event_guid, total, downloaded);
}

// partial marks a progress message rather than a final one; error marks a failure. Both flags go
// to the socket message unchanged.
void SendDownload(repos::socket::Info info, std::string message, bool partial, bool error) {
  repos::socket::SocketService{}.CreateMessageAndSend("download", std::move(info),
                                                      std::move(message), partial, error);
}

// Sends the totals as the message info with an empty text.
void SendTotals(const char* event, const DownloadTotals& totals, bool partial, bool error) {
  repos::socket::SocketService{}.CreateMessageAndSend(event, repos::socket::Info::Of(totals), "",
                                                      partial, error);
}

// Used in user-facing texts, for example "Cannot connect to Cloud".
std::string RemoteName() {
  const current_user::ClientSettingsService settings;
  if (settings.IsLanClientMode()) return "Host " + settings.GetServerIP();
  return "Cloud";
}

// A play with no videos pointer yields a shared empty vector that is never freed, so callers can
// iterate without a null check.
const std::vector<models::Play_Video>& Videos(const models::Play& play) {
  static const auto* none = new std::vector<models::Play_Video>();
  return play.videos ? *play.videos : *none;
}

// Uses the steady clock, so only differences between two values mean anything; the throttle is
// their only use.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// The process's stored plays.
const repos::db::PlaysRepository& ProcessPlays() {
  static const auto* plays = new repos::db::PlaysDb();  // never destroyed
  return *plays;
}

// The selector already excludes deleted plays; VideoIdentifiers skips deleted ones again for
// callers that pass other play lists.
apperrors::Result<models::Plays> ActivePlays(const repos::db::PlaysRepository& stored,
                                             const std::string& event_guid) {
  return stored.GetPlaysForSelector(
      bsondoc::Document{{"football_event_guid", event_guid}, {"deleted", false}});
}

// Once per process: whether ENV_ROOTDIR/autoExport is a folder.
std::string AutoExportFolder() {
  DownloadState& s = State();
  concurrency::MutexLock lock(s.auto_export_mu);
  // Later calls return the cached answer, even if the folder has been created or removed since the
  // probe.
  if (!s.auto_export_checked) {
    s.auto_export_checked = true;
    const char* root = std::getenv(setup::environment::kRootDir);
    // When the root variable is unset, the path is just the folder name, relative to the working
    // directory.
    s.auto_export_path =
        (fs::path(root ? root : "") / setup::environment::kAutoExportFolder).string();
    std::error_code ec;
    // The error_code overload makes a failed check count as "not a folder" instead of throwing.
    s.auto_export_exists = fs::is_directory(s.auto_export_path, ec);
    if (s.auto_export_exists) {
      logging::Infof("Auto Export Folder detected: %s", s.auto_export_path);
      const char* goos = std::getenv("GOOS");
      if (goos != nullptr && std::string(goos) == "windows") {
        // Grants the Users group full control with object and container inheritance; 2>&1 puts
        // error text into the captured output.
        const std::string command =
            "icacls \"" + s.auto_export_path + "\" /grant \"BUILTIN\\Users:(OI)(CI)(F)\" 2>&1";
        std::string output;
        FILE* p = ::popen(command.c_str(), "r");
        // rc stays -1 when popen fails, so a command that could not start is logged as a failure,
        // the same as a non-zero exit.
        int rc = -1;
        if (p != nullptr) {
          char buf[256];
          while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
          rc = ::pclose(p);
        }
        if (rc != 0) {
          logging::WithFields({{"path", logging::V(s.auto_export_path)},
                               {"error", logging::V("exit status " + std::to_string(rc))},
                               {"output", logging::V(output)}})
              .Warn("Failed to set folder permissions, files may require admin access to delete");
        } else {
          logging::Info("Successfully set normal permissions on autoExport folder");
        }
      }
    } else {
      logging::Warnf("Auto Export Folder not found: %s", s.auto_export_path);
    }
  }
  // An empty result means no auto-export; QueuePlayVideos then records no copies.
  return s.auto_export_exists ? s.auto_export_path : "";
}

// Makes the auto-export copies whose videos have arrived; the others wait
// for a later pass.
void CopyArrivedAutoExports() {
  DownloadState& s = State();
  std::vector<AutoExportCopy> due;
  {
    // The list is split under the lock, but the copies are made after it is released, so slow file
    // copies never block queueing.
    concurrency::MutexLock lock(s.copies_mu);
    std::vector<AutoExportCopy> waiting;
    for (auto& c : s.copies) {
      std::error_code ec;
      (fs::exists(c.local, ec) ? due : waiting).push_back(std::move(c));
    }
    s.copies = std::move(waiting);
  }
  for (const AutoExportCopy& c : due) {
    std::error_code ec;
    // Checked again because two entries can share a destination: the first copy makes the file and
    // the second is skipped here.
    if (fs::exists(c.destination, ec)) {
      logging::Infof("File already exists in autoExport folder, skipping: %s", c.destination);
      continue;
    }
    logging::Infof("Copying to autoExport folder: %s", c.destination);
    // A failed copy is logged and dropped, never retried.
    const apperrors::Status copied = utils::CopyFile(c.local, c.destination);
    if (!copied.ok()) {
      logging::Errorf("Failed to copy to autoExport folder: %s", copied.message());
    } else {
      logging::Infof("Successfully copied to: %s", c.destination);
    }
  }
}

// Forgets the copies of an event ("" for all) whose videos have not
// arrived: their downloads have ended, so the list stays bounded.
void DropWaitingCopies(const std::string& event_guid) {
  // Copies the arrived files first, so the erase below removes only copies whose files never came.
  CopyArrivedAutoExports();
  DownloadState& s = State();
  concurrency::MutexLock lock(s.copies_mu);
  std::erase_if(s.copies, [&](const AutoExportCopy& c) {
    // An empty guid matches every entry.
    return event_guid.empty() || c.event_guid == event_guid;
  });
}

// Decides a video's copy at queueing time; the copy itself is made once
// the file is there (CopyArrivedAutoExports, outside the queueing lock).
void QueueAutoExport(const std::string& folder, const models::Play& play, const models::Code& angle,
                     const models::Play_Video& video, const models::DownloadIdentifier& id) {
  const fs::path local(id.filepath);
  // Example: play_number 12, angle "Sideline", camera 3 and local file "a/b.mp4" give
  // "Play12_Sideline_3.mp4". A play_number of 0 or less keeps the local filename.
  const std::string name =
      play.play_number > 0 ? "Play" + std::to_string(play.play_number) + "_" + angle.name + "_" +
                                 std::to_string(video.camera_id) + local.extension().string()
                           : local.filename().string();
  const std::string destination = (fs::path(folder) / name).string();
  std::error_code ec;
  // A destination that already exists is never overwritten and gets no waiting entry.
  if (fs::exists(destination, ec)) {
    logging::Infof("File already exists in autoExport folder, skipping: %s", destination);
    return;
  }
  logging::Infof("Waiting for primary download to complete: %s", id.filepath);
  {
    DownloadState& s = State();
    concurrency::MutexLock lock(s.copies_mu);
    s.copies.push_back({play.football_event_guid, id.filepath, destination});
  }
}

// Once a file is found, it is cached with the event that found it, so later checks skip the
// filesystem until ResetEvent or downloadReset. An empty path is never counted. If two threads
// race to add a path, emplace keeps the first entry.
bool IsVideoDownloaded(const std::string& event_guid, const std::string& path) {
  DownloadState& s = State();
  {
    concurrency::ReaderLock lock(s.present_mu);
    if (s.present.count(path) > 0) return true;
  }
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return false;
  concurrency::WriterLock lock(s.present_mu);
  s.present.emplace(path, event_guid);
  return true;
}

// The identifiers of the videos of the plays that are not deleted, play by
// play: the videos the totals count.
std::vector<models::DownloadIdentifier> VideoIdentifiers(const models::Plays& plays) {
  std::vector<models::DownloadIdentifier> ids;
  for (const models::Play& play : plays) {
    if (play.deleted) continue;
    for (const models::Play_Video& video : Videos(play)) {
      ids.push_back(helpers::CreateVideoDownloadIdentifier(play.football_event_guid,
                                                           play.play_number, video));
    }
  }
  return ids;
}

void SetHighest(const std::string& event_guid, int64_t n) {
  DownloadState& s = State();
  concurrency::WriterLock lock(s.events_mu);
  s.highest_downloaded[event_guid] = n;
}

// An event with no stored count reads as 0, so its first present video can already trigger a
// broadcast.
int64_t Highest(const std::string& event_guid) {
  DownloadState& s = State();
  concurrency::ReaderLock lock(s.events_mu);
  auto it = s.highest_downloaded.find(event_guid);
  return it == s.highest_downloaded.end() ? 0 : it->second;
}

void BroadcastDownloadStatusMessage(const std::string& event_guid, int64_t count, int64_t total) {
  DownloadState& s = State();
  const int64_t now = NowMs();
  // Example: if the last full count stored 5, a count of 6 sends when more than 50 ms have passed
  // since the last message, and a count of 5 or lower never sends.
  if (count > Highest(event_guid) && now - s.last_message_ms.load() > kMessageThrottle.count()) {
    SendTotals("download", DownloadTotals{event_guid, total, count}, true, false);
    s.last_message_ms.store(now);
  }
}

// Counts the videos of `ids` whose files are present, exporting each while
// the event is being exported (one that cannot be exported is not
// counted). The videos are those of the event's stored plays, not only the
// ones this download registered: a cancel, or another event's end, may
// forget the registrations while a pass counts, and the count is of the
// videos present all the same.
int64_t CountDownloadedVideos(const std::string& event_guid,
                              const std::vector<models::DownloadIdentifier>& ids, int64_t total) {
  // Decided once per pass; an export that starts during the loop is not seen until the next pass.
  const bool exporting = IsEventExporting(event_guid);
  auto hooks = Hooks();
  models::FootballEvent stored;
  if (exporting && hooks) {
    // When the event cannot be loaded, a default-constructed event is passed to exportVideo.
    auto event = repos::db::EventsDb().GetEvent(event_guid);
    if (event.ok()) stored = *event;
  }
  int64_t count = 0;
  for (const auto& id : ids) {
    if (IsVideoDownloaded(event_guid, id.filepath)) {
      if (exporting && hooks) {
        const apperrors::Status exported = hooks->exportVideo(id, stored);
        if (!exported.ok()) {
          logging::WithFields({{"DownloadIdentifier", logging::V(id.filepath)}})
              .Error("Cannot export video ", exported.message());
        } else {
          ++count;
        }
      } else {
        ++count;
      }
    }
    // Called after every identifier, present or not, so a progress message can go out in the
    // middle of the loop.
    BroadcastDownloadStatusMessage(event_guid, count, total);
  }
  return count;
}

// total is the number of videos in the event's non-deleted plays; a database failure gives 0/0.
// The count is stored as the new highest, so later partial messages go out only when they exceed
// it.
DownloadTotals GetDownloadTotals(const repos::db::PlaysRepository& stored,
                                 const std::string& event_guid) {
  auto plays = ActivePlays(stored, event_guid);
  const std::vector<models::DownloadIdentifier> ids =
      plays.ok() ? VideoIdentifiers(*plays) : std::vector<models::DownloadIdentifier>{};
  const int64_t total = static_cast<int64_t>(ids.size());
  const int64_t downloaded = CountDownloadedVideos(event_guid, ids, total);
  SetHighest(event_guid, downloaded);
  return DownloadTotals{event_guid, total, downloaded};
}

// Forgets one event: its waiting and retry items, its registrations and
// its cached present files.
void ResetEvent(const std::string& event_guid) {
  DownloadState& s = State();
  {
    concurrency::WriterLock lock(s.events_mu);
    queues::priority::PriorityQueueManager::DeleteForEvent(VideoQueue(), event_guid);
    s.events.erase(event_guid);
    s.highest_downloaded.erase(event_guid);
  }
  {
    concurrency::WriterLock lock(s.present_mu);
    // Only paths first found for this event are forgotten; paths cached by another event stay.
    std::erase_if(s.present, [&](const auto& entry) { return entry.second == event_guid; });
  }
  DropWaitingCopies(event_guid);
}

// The final "download" totals of an event with nothing left waiting.
DownloadTotals SendFinalTotals(const repos::db::PlaysRepository& stored,
                               const std::string& event_guid) {
  const DownloadTotals totals = GetDownloadTotals(stored, event_guid);
  // error is set whenever some video is missing: 8 of 10 present gives a final message flagged as
  // an error.
  SendTotals("download", totals, false, totals.downloaded != totals.total);
  return totals;
}

}  // namespace

// plays_ refers to the one process-wide store, so every DownloadService reads the same plays.
DownloadService::DownloadService() : plays_(ProcessPlays()) {}

// Checks the filesystem directly: it bypasses the cache and sends no message, exports nothing and
// changes no state.
DownloadTotals PresentVideoTotals(const std::string& event_guid, const models::Plays& plays) {
  DownloadTotals totals{.event_guid = event_guid};
  for (const models::DownloadIdentifier& id : VideoIdentifiers(plays)) {
    ++totals.total;
    std::error_code ec;
    if (!id.filepath.empty() && fs::exists(id.filepath, ec)) ++totals.downloaded;
  }
  return totals;
}

// Passing nullptr turns exporting off: IsEventExporting then reports false for every event.
void SetExportHooks(std::shared_ptr<ExportHooks> hooks) {
  DownloadState& s = State();
  concurrency::MutexLock lock(s.hooks_mu);
  s.hooks = std::move(hooks);
}

// Only DownloadEvent reads the flag, once, after the remote refresh; because DownloadEvent clears
// the flag at its start, a cancel sent before a download begins has no effect.
void DownloadService::SetCancelled() const { State().cancelled.store(true); }

// Deletes queue items only for registered events; items of events never registered here stay
// queued.
void DownloadService::downloadReset() const {
  DownloadState& s = State();
  {
    concurrency::WriterLock lock(s.events_mu);
    for (const auto& [event_guid, files] : s.events) {
      queues::priority::PriorityQueueManager::DeleteForEvent(VideoQueue(), event_guid);
    }
    s.events.clear();
    s.highest_downloaded.clear();
  }
  {
    concurrency::WriterLock lock(s.present_mu);
    s.present.clear();
  }
  DropWaitingCopies("");
}

void DownloadService::DownloadEvent(const std::string& event_guid) const {
  // Cleared first, so a cancel left over from an earlier download does not stop this one.
  State().cancelled.store(false);
  // Forgets every event, not just this one, including other events' queue items and registrations.
  downloadReset();
  const current_user::ClientSettingsService settings;
  switch (settings.GetMode()) {
    case current_user::ApplicationMode::kCloud:
    case current_user::ApplicationMode::kLanClient:
      break;
    // Host mode never downloads. If the event is being exported, checkIfExporting completes the
    // export from the files already present; otherwise the user gets an error.
    case current_user::ApplicationMode::kLanServer:
      if (!checkIfExporting(event_guid)) {
        SendDownload(repos::socket::Info::None(), "Cannot download plays in Host mode", false,
                     true);
      }
      return;
    case current_user::ApplicationMode::kNone:
      return;
  }
  const std::string name = RemoteName();
  SendDownload(repos::socket::Info::None(), "Checking for new plays on " + name, true, false);
  // When offline, no request is made; the refresh is replaced by an Unavailable status.
  apperrors::Status refreshed =
      repos::api::OnlineStatus().IsOnline()
          ? repos::api::plays::PlaysApi().GetPlaysForEvent(event_guid)
          : apperrors::Status::Unavailable(
                "This action requires an active internet connection. Please restore your "
                "connection and try again.");
  if (!refreshed.ok()) {
    SendDownload(repos::socket::Info::None(), "Cannot connect to " + name, false, true);
    // An export of this event still completes with what is present, even though the refresh
    // failed.
    checkIfExporting(event_guid);
    return;
  }
  SendDownload(repos::socket::Info::None(), "Checking for new plays on " + name, false, false);
  // This is the only check for cancellation; once queueing begins, a cancel no longer stops it.
  if (State().cancelled.load()) return;

  auto plays = ActivePlays(plays_, event_guid);
  if (!plays.ok()) {
    logging::WithFields({{"eventGuid", logging::V(event_guid)}})
        .Error("DB GetPlaysForEvent ", plays.status().message());
    SendDownload(repos::socket::Info::None(), "Some plays could not be downloaded from " + name,
                 false, true);
    return;
  }
  if (plays->empty()) {
    SendTotals("download", DownloadTotals{event_guid, 0, 0}, false, false);
    // Nothing will be fetched: the export ends here with its 0/0 totals,
    // or it would stay marked until another export stopped it.
    CompleteExport(event_guid, 0, 0);
    return;
  }
  DownloadState& s = State();
  // Makes a monitor pass that starts during queueing return at once, instead of judging an event
  // whose videos are only partly registered.
  s.populating.store(true);
  int64_t registered = 0;
  for (const auto& play : *plays) {
    // registered counts the videos this start queued, which the check below relies on.
    if (!Videos(play).empty()) registered += QueuePlayVideos(play);
  }
  s.populating.store(false);
  CopyArrivedAutoExports();  // the videos already present
  // Nothing registered (no video of a known angle): the final totals go
  // out now and an export completes with what is present, so that the
  // download, and an export, always end with a message. Decided by what
  // this start queued: a monitor pass may already have ended the event
  // and forgotten its registrations, with its own final message.
  if (registered == 0) {
    SendFinalTotals(plays_, event_guid);
    checkIfExporting(event_guid);
    ResetEvent(event_guid);
  }
}

// remote comes from PathService in cloud mode and is built from the LAN server URL, play guid and
// first rendition guid in LAN client mode; in other modes it stays empty. local and identifier are
// always set.
models::Download DownloadService::createDownloadVideoObject(const models::Play& play,
                                                            const models::Play_Video& video) const {
  models::Download d;
  const current_user::ClientSettingsService settings;
  if (settings.IsCloudMode()) {
    d.remote = services::media::PathService().GetRemoteVideoPath(video);
  } else if (settings.IsLanClientMode()) {
    d.remote = settings.GetLanServerUrl() + "/lan/football_plays/" + play.guid + "/source_videos";
    d.remote +=
        "/" + (video.renditions_attributes.empty() ? std::string()
                                                   : video.renditions_attributes.front().guid);
  }
  d.local = services::media::PathService().GetLocalVideoPathForPlay(video);
  d.identifier =
      helpers::CreateVideoDownloadIdentifier(play.football_event_guid, play.play_number, video);
  return d;
}

// Queues one play without resetting state or checking the mode, and ignores how many videos were
// registered.
void DownloadService::downloadVideoForPlay(const models::Play& play) const {
  QueuePlayVideos(play);
  CopyArrivedAutoExports();  // the videos already present
}

// Holds queueing_mu for the whole call, so two plays never interleave their queue order. Videos
// are queued in sorted-angle order, and a video whose angle is not in the list is never queued.
// The angle list is filled on first use.
int64_t DownloadService::QueuePlayVideos(const models::Play& play) const {
  DownloadState& s = State();
  concurrency::MutexLock lock(s.queueing_mu);
  const std::string auto_export = AutoExportFolder();
  if (SortedAngles().empty()) PopulateSortedAngles();
  if (play.deleted || Videos(play).empty()) return 0;
  int64_t registered = 0;
  for (const models::Code& angle : SortedAngles()) {
    if (angle.id == 0) continue;  // an empty place matches no video
    for (const models::Play_Video& video : Videos(play)) {
      if (video.angle_id != angle.id) continue;
      // Without a rendition a video has no address and no local path.
      if (video.renditions_attributes.empty()) continue;
      const models::Download d = createDownloadVideoObject(play, video);
      queues::priority::PriorityQueueManager::Add(
          VideoQueue(), std::make_shared<queues::priority::DownloadItem>(d), false);
      {
        concurrency::WriterLock events_lock(s.events_mu);
        // A second video with the same file path replaces the first entry, yet both add to
        // registered.
        s.events[play.football_event_guid][d.identifier.filepath] = d.identifier;
      }
      ++registered;
      if (!auto_export.empty()) QueueAutoExport(auto_export, play, angle, video, d.identifier);
    }
  }
  return registered;
}

// Arrived copies are made even when the pass then returns early. exchange lets only one pass run
// at a time; a concurrent call returns without waiting.
void DownloadService::MonitorDownloadAndExportEventStatus() const {
  DownloadState& s = State();
  CopyArrivedAutoExports();
  if (s.populating.load()) return;
  if (s.monitoring.exchange(true)) return;
  std::vector<std::string> registered;
  {
    concurrency::ReaderLock lock(s.events_mu);
    // Takes a snapshot of the keys, because the loop calls GetDownloadTotals and ResetEvent, which
    // take events_mu themselves.
    for (const auto& [event_guid, files] : s.events) registered.push_back(event_guid);
  }
  for (const std::string& event_guid : registered) {
    // An item waiting for its retry is still to be tried: the event's
    // totals are final only once its retries have run.
    const int in_queue =
        queues::priority::PriorityQueueManager::CountPendingForEvent(VideoQueue(), event_guid);
    // Items still queued or waiting for a retry keep the event open; only partial totals go out.
    if (in_queue > 0) {
      SendTotals("download", GetDownloadTotals(plays_, event_guid), true, false);
      continue;
    }
    // Once ResetEvent removes the event, later passes no longer list it, so its final message goes
    // out once.
    const DownloadTotals totals = SendFinalTotals(plays_, event_guid);
    CompleteExport(event_guid, totals.total, totals.downloaded);
    ResetEvent(event_guid);
  }
  // Cleared only at the end, so any call made during the pass returns at once.
  s.monitoring.store(false);
}

// Returns false only when the event is not exporting; otherwise it completes the export, even
// after a database error. GetDownloadTotals also passes present videos to exportVideo while
// exporting, so each present video reaches the hooks in both loops.
bool DownloadService::checkIfExporting(const std::string& event_guid) const {
  if (!IsEventExporting(event_guid)) return false;
  auto hooks = Hooks();
  DownloadTotals totals = GetDownloadTotals(plays_, event_guid);
  auto plays = plays_.GetPlaysForEvent(event_guid, 0);
  if (!plays.ok()) {
    logging::WithFields({{"eventGuid", logging::V(event_guid)}})
        .Error("DB GetPlaysForEvent ", plays.status().message());
    CompleteExport(event_guid, totals.total, totals.downloaded);
    return true;
  }
  auto event = repos::db::EventsDb().GetEvent(event_guid);
  const models::FootballEvent stored = event.ok() ? *event : models::FootballEvent{};
  int64_t exported = 0;
  for (const auto& play : *plays) {
    // Deleted plays are skipped here, because this query does not filter them out the way
    // ActivePlays does.
    if (!play.deleted) {
      for (const auto& video : Videos(play)) {
        const auto id = helpers::CreateVideoDownloadIdentifier(play.football_event_guid,
                                                               play.play_number, video);
        // With no hooks, nothing is exported and the export completes with 0 exported.
        if (!IsVideoDownloaded(event_guid, id.filepath) || !hooks) continue;
        const apperrors::Status s = hooks->exportVideo(id, stored);
        if (!s.ok()) {
          logging::WithFields({{"DownloadIdentifier", logging::V(id.filepath)}})
              .Error("Cannot export video ", s.message());
        } else {
          ++exported;
        }
      }
    }
    // Sent once per play, with the running exported count against the event total.
    BroadcastDownloadStatusMessage(event_guid, exported, totals.total);
  }
  // Completes with the exported count, not the downloaded count from totals.
  CompleteExport(event_guid, totals.total, exported);
  return true;
}

namespace testing {
// Also clears waiting copies, forces a new auto-export folder probe, removes the hooks and clears
// cancellation. populating, monitoring and last_message_ms keep their values.
void ResetDownloadState() {
  DownloadService().downloadReset();
  DownloadState& s = State();
  {
    concurrency::MutexLock lock(s.copies_mu);
    s.copies.clear();
  }
  {
    concurrency::MutexLock lock(s.auto_export_mu);
    s.auto_export_checked = false;
  }
  SetExportHooks(nullptr);
  s.cancelled.store(false);
}
}  // namespace testing

}  // namespace services
