/*
 * Runs the play upload pipeline: play GUIDs enter main_queue_, the event lane thread takes them in
 * order, and each successful stage hands the same shared item to the next lane's waiting list
 * (event to play, then play to both image and video). A failed stage puts the item on
 * retry_queue_, and the periodic RetryTick moves it back into main_queue_. All queues, the lane
 * lists and generation_ share mu_. Each clear bumps generation_, and every later step drops items
 * stamped with an older one. A process-wide pipeline behind its own mutex backs the free
 * functions.
 */
#include "queues/upload_manager.h"

#include <utility>
#include <vector>

#include "bsondoc/value.h"
#include "config/config.h"
#include "logging/log.h"
#include "repos/api/online_status.h"
#include "repos/db/plays_db.h"
#include "repos/socket/socket_service.h"

namespace queues {
namespace {

using current_user::ApplicationMode;

// Gives the log line written at the start of each stage run, so a log can count runs per stage.
const char* LaneLine(StageLevel level) {
  switch (level) {
    case StageLevel::kEvent:
      return "---- queues.upload_stages.eventApiStage";
    case StageLevel::kPlay:
      return "---- queues.upload_stages.playApiStage";
    case StageLevel::kImage:
      return "---- queues.upload_stages.imageUploadStage";
    case StageLevel::kVideo:
      return "---- queues.upload_stages.videoUploadStage";
  }
  return "";
}

// Linear scan by GUID, which is the only duplicate check the queues use. Items are compared by
// play, not by object identity.
bool Holds(const std::deque<UploadItem>& list, const std::string& play_guid) {
  for (const UploadItem& i : list) {
    if (i->play_guid == play_guid) return true;
  }
  return false;
}

}  // namespace

UploadPipelineOptions DefaultUploadPipelineOptions() {
  UploadPipelineOptions o;
  // Options are read from config once here, but is_online and mode are closures queried at each
  // use, so a mode switch takes effect on the next tick or failure.
  o.retry_delay = std::chrono::seconds(config::Upload().RetryDelay);
  o.max_retry_count = config::Upload().MaxRetryCount;
  o.max_retry_count_client_mode = config::Upload().MaxRetryCountClientMode;
  o.stages = DefaultUploadStageDeps();
  o.is_online = [] { return repos::api::OnlineStatus().IsOnline(); };
  o.mode = [] { return current_user::ClientSettingsService().GetMode(); };
  o.push_pending = [](int64_t pending) {
    repos::socket::SocketService().CreateMessageAndSend(
        "pendingUploads", repos::socket::Info::None(), std::to_string(pending), false, false);
  };
  return o;
}

UploadPipeline::UploadPipeline(UploadPipelineOptions options)
    : options_(std::move(options)), stages_(options_.stages) {
  // The first function is the lane's loop. The second, when called, sets the shared stopping_ flag
  // and wakes every waiter, so it ends all four lanes, not just its own.
  auto lane = [this](StageLevel level) {
    return concurrency::OwnedThread([this, level] { RunLane(level); },
                                    [this] {
                                      concurrency::MutexLock lock(mu_);
                                      stopping_ = true;
                                      changed_.SignalAll();
                                    });
  };
  event_lane_ = lane(StageLevel::kEvent);
  play_lane_thread_ = lane(StageLevel::kPlay);
  image_lane_thread_ = lane(StageLevel::kImage);
  video_lane_thread_ = lane(StageLevel::kVideo);
  // The ticker is built after the lanes, so a tick can only hand items to threads that already
  // run.
  retry_ticker_ = std::make_unique<concurrency::PeriodicTask>(
      options_.retry_delay, [this] { RetryTick(); }, *options_.clock);
}

UploadPipeline::~UploadPipeline() { Stop(); }

void UploadPipeline::Stop() {
  // The ticker is stopped before the lanes so that no tick refills main_queue_ while the lanes
  // shut down.
  if (retry_ticker_) retry_ticker_->Stop();
  event_lane_.Stop();
  play_lane_thread_.Stop();
  image_lane_thread_.Stop();
  video_lane_thread_.Stop();
}

// Only the play, image and video levels reach here, because the event lane reads main_queue_
// directly. Any other value falls to the video lane.
UploadPipeline::Lane& UploadPipeline::LaneOf(StageLevel level) {
  switch (level) {
    case StageLevel::kPlay:
      return play_lane_;
    case StageLevel::kImage:
      return image_lane_;
    default:
      return video_lane_;
  }
}

void UploadPipeline::AddToUploadQueue(const std::string& play_guid) {
  AddToUploadQueue(std::make_shared<UploadObject>(UploadObject{play_guid, 0, 0}));
}

// The duplicate check looks only at main_queue_, so a play already waiting in a lane or on the
// retry list can still be queued again. The item is restamped with the current generation: after
// one clear takes generation_ from 0 to 1, an item queued later carries 1, while one queued
// earlier still carries 0 and is dropped.
bool UploadPipeline::AddLocked(UploadItem item) {
  if (Holds(main_queue_, item->play_guid)) return false;
  item->generation = generation_;
  main_queue_.push_back(std::move(item));
  changed_.SignalAll();
  return true;
}

void UploadPipeline::AddToUploadQueue(UploadItem item) {
  if (!item) return;
  bool added = false;
  {
    concurrency::MutexLock lock(mu_);
    added = AddLocked(std::move(item));
  }
  logging::Debug(added ? "Adding to upload queue" : "Already present in upload queue");
}

void UploadPipeline::ClearUploadQueue() {
  logging::Debug("Clearing upload queue");
  concurrency::MutexLock lock(mu_);
  ClearLocked();
}

void UploadPipeline::ClearLocked() {
  main_queue_.clear();
  retry_queue_.clear();
  play_lane_.waiting.clear();
  image_lane_.waiting.clear();
  video_lane_.waiting.clear();
  ++generation_;
}

void UploadPipeline::RunLane(StageLevel level) {
  for (;;) {
    UploadItem item;
    {
      concurrency::MutexLock lock(mu_);
      std::deque<UploadItem>& from =
          level == StageLevel::kEvent ? main_queue_ : LaneOf(level).waiting;
      while (!stopping_ && from.empty()) changed_.Wait(mu_);
      if (stopping_) return;
      item = std::move(from.front());
      from.pop_front();
      // An item of an earlier generation was cleared while it waited.
      if (item->generation != generation_) continue;
    }
    if (level == StageLevel::kEvent) logging::Debug("Process obj from upload queue");
    // The stage runs outside mu_, so adds, clears and the other lanes proceed while it works.
    RunStage(level, item);
  }
}

void UploadPipeline::HandOff(StageLevel to, const UploadItem& item) {
  concurrency::MutexLock lock(mu_);
  // A clear that came between the stage's start and this hand-off drops the item here.
  if (item->generation != generation_) return;
  // One run of the lane uploads whatever of the play is unsynced then: a
  // second one waiting beside it would only repeat it.
  if (Holds(LaneOf(to).waiting, item->play_guid)) return;
  LaneOf(to).waiting.push_back(item);
  changed_.SignalAll();
}

void UploadPipeline::RunStage(StageLevel level, const UploadItem& item) {
  logging::Info(LaneLine(level));
  // A play that cannot be found ends the item silently, without a retry or a processing mark.
  const std::optional<models::Play> play = stages_.GetPlayFromUploadObject(item->play_guid);
  if (!play) return;
  // The processing mark covers the whole stage, so GetPendingUploads counts the play while the
  // stage runs, even though the item is then in no queue.
  AddProcessing(play->guid, level);
  StageOutcome out;
  switch (level) {
    case StageLevel::kEvent:
      out = stages_.EventApiProcess(*play);
      break;
    case StageLevel::kPlay:
      out = stages_.PlayApiProcess(*play);
      break;
    case StageLevel::kImage:
      out = stages_.ImageUploadProcess(*play);
      break;
    case StageLevel::kVideo:
      out = stages_.VideoUploadProcess(*play);
      break;
  }
  // A halt ends the item with neither a retry nor a hand-off. Success in the image or video stage
  // also ends it there.
  if (!out.halt) {
    if (!out.error.ok()) {
      Retry(item);
    } else if (level == StageLevel::kEvent) {
      HandOff(StageLevel::kPlay, item);
    } else if (level == StageLevel::kPlay) {
      HandOff(StageLevel::kImage, item);
      HandOff(StageLevel::kVideo, item);
    }
  }
  RemoveProcessing(play->guid, level);
}

void UploadPipeline::Retry(const UploadItem& item) {
  if (!item) return;
  // mode() is read before locking, keeping mu_ free of calls into other services.
  const bool client_mode = options_.mode() == ApplicationMode::kLanClient;
  const int64_t limit =
      client_mode ? options_.max_retry_count_client_mode : options_.max_retry_count;
  const char* line = nullptr;
  {
    concurrency::MutexLock lock(mu_);
    if (item->generation != generation_) {
      // Its run began before a clear (a sign-in, a stop): it does not come
      // back for whoever is signed in now.
      line = "Dropping obj cleared from upload queue";
    } else if (Holds(retry_queue_, item->play_guid)) {
      line = "Already present in retry queue";
    } else {
      // The count is raised before the comparison. With a limit of 2, the first and second
      // failures reach counts 1 and 2 and are queued, and the third reaches 3 and is dropped,
      // giving three attempts in all.
      ++item->retry_count;
      if (item->retry_count > limit) {
        line = "Maximum retries exhausted, removing from retry queue";
      } else {
        retry_queue_.push_back(item);
        line = "Adding obj to retry queue";
      }
    }
  }
  logging::Debug(line);
}

void UploadPipeline::RetryTick() {
  // Offline or in lanserver mode the retry list is left untouched until a later tick.
  if (!options_.is_online() || options_.mode() == ApplicationMode::kLanServer) return;
  int added = 0;
  int present = 0;
  {
    // Taken and queued again under one hold of the lock, so that a clear
    // comes either before (nothing to take) or after (the queue emptied).
    concurrency::MutexLock lock(mu_);
    if (retry_queue_.empty()) return;
    std::deque<UploadItem> due;
    due.swap(retry_queue_);
    for (UploadItem& item : due) {
      // AddLocked restamps the current generation, which is correct only because the take and the
      // re-add share this one lock hold. An item whose GUID is already queued is dropped, along
      // with its retry count.
      if (AddLocked(std::move(item))) {
        ++added;
      } else {
        ++present;
      }
    }
  }
  logging::Debug("Process obj from retry queue");
  // Logging happens after the lock is released, one line per item, matching what AddToUploadQueue
  // would log.
  for (int i = 0; i < added; ++i) logging::Debug("Adding to upload queue");
  for (int i = 0; i < present; ++i) logging::Debug("Already present in upload queue");
}

void UploadPipeline::AddProcessing(const std::string& guid, StageLevel level) {
  concurrency::MutexLock lock(processing_mu_);
  // A multiset holds the levels, so the image and video stages of one play can run at once and
  // each removal takes away only its own entry. The map key counts the play once.
  processing_[guid].insert(static_cast<int>(level));
}

void UploadPipeline::RemoveProcessing(const std::string& guid, StageLevel level) {
  concurrency::MutexLock lock(processing_mu_);
  auto it = processing_.find(guid);
  if (it == processing_.end()) return;
  auto level_it = it->second.find(static_cast<int>(level));
  if (level_it != it->second.end()) it->second.erase(level_it);
  if (it->second.empty()) processing_.erase(it);
}

apperrors::Status UploadPipeline::SkipUploadQueue(const models::Play& play) const {
  StageOutcome event = stages_.EventApiProcess(play);
  // After a halt the event stage's error is returned and the play stage does not run.
  if (!event.error.ok() || event.halt) return event.error;
  return stages_.PlayApiProcess(play).error;
}

int64_t UploadPipeline::GetPendingUploads() const {
  int64_t count = 0;
  {
    concurrency::MutexLock lock(mu_);
    // The two locks are taken one after the other, so the sum is not a single snapshot. Items
    // sitting in lane waiting lists are not counted.
    count += static_cast<int64_t>(main_queue_.size() + retry_queue_.size());
  }
  concurrency::MutexLock lock(processing_mu_);
  return count + static_cast<int64_t>(processing_.size());
}

int64_t UploadPipeline::RetryListSize() const {
  concurrency::MutexLock lock(mu_);
  return static_cast<int64_t>(retry_queue_.size());
}

void UploadPipeline::TimedCheckPendingUploads() const {
  if (options_.push_pending) options_.push_pending(GetPendingUploads());
}

std::optional<uint64_t> UploadPipeline::StartRefill(const std::string& event_guid) {
  // In lanserver mode, or with an empty GUID, nothing is cleared, and the caller gets no
  // generation to refill with.
  if (options_.mode() == ApplicationMode::kLanServer || event_guid.empty()) return std::nullopt;
  logging::Debug("Clearing upload queue");
  concurrency::MutexLock lock(mu_);
  ClearLocked();
  return generation_;
}

void UploadPipeline::AddUnsyncedToUploadQueue(const std::string& event_guid) {
  if (std::optional<uint64_t> generation = StartRefill(event_guid)) {
    RefillUploadQueue(event_guid, *generation);
  }
}

void UploadPipeline::RefillUploadQueue(const std::string& event_guid, uint64_t generation) {
  {
    // refill_mu_ serializes refills. The database read happens under it but outside mu_, so queue
    // traffic continues during the read.
    concurrency::MutexLock refill(refill_mu_);
    logging::Debug("Populating retry queue for eventGuid: " + event_guid);
    logging::Debug("Clearing unsynced plays");
    using bsondoc::Array;
    using bsondoc::Document;
    const Document selector{
        {"deleted", false},
        {"$or", Array{Document{{"synced", false}}, Document{{"videos.synced", false}},
                      Document{{"images.synced", false}}}}};
    auto plays = repos::db::PlaysDb().GetPlaysForSelector(selector);
    if (!plays.ok()) {
      logging::Error(plays.status().message());
    } else {
      std::set<std::string> unsynced_plays;
      for (const models::Play& p : *plays) {
        // The selector does not name the event, so plays are filtered here, and the set drops any
        // duplicate GUIDs.
        if (p.football_event_guid == event_guid) unsynced_plays.insert(p.guid);
      }
      bool current = false;
      int added = 0;
      {
        concurrency::MutexLock lock(mu_);
        // If a clear or another StartRefill has come since this refill's start, the whole batch is
        // dropped rather than mixed into the newer queue.
        current = generation == generation_;
        if (current) {
          for (const std::string& guid : unsynced_plays) {
            // AddLocked's bool counts as 0 or 1, so added ends up as the number of GUIDs actually
            // queued.
            added += AddLocked(std::make_shared<UploadObject>(UploadObject{guid, 0, 0}));
          }
        }
      }
      if (!current) logging::Debug("Upload refill ended by a later clear: " + event_guid);
      for (int i = 0; i < added; ++i) logging::Debug("Adding to upload queue");
    }
    logging::Debug("Clearing unsynced plays");
  }
  // The count is pushed even when the read failed or the refill was superseded.
  TimedCheckPendingUploads();
}

namespace {

struct Process {
  concurrency::Mutex mu;
  std::shared_ptr<UploadPipeline> pipeline GUARDED_BY(mu);
};

Process& TheProcess() {
  // The pipeline pointer lives inside a heap object that is never freed, so the mutex stays usable
  // for callers that run during static destruction.
  static Process* p = new Process();  // never destroyed: callers may outlive main
  return *p;
}

std::shared_ptr<UploadPipeline> Current() {
  Process& p = TheProcess();
  concurrency::MutexLock lock(p.mu);
  return p.pipeline;
}

}  // namespace

void InitUploadManager(concurrency::Clock& clock) {
  Process& p = TheProcess();
  concurrency::MutexLock lock(p.mu);
  if (p.pipeline) return;
  UploadPipelineOptions options = DefaultUploadPipelineOptions();
  options.clock = &clock;
  p.pipeline = std::make_shared<UploadPipeline>(std::move(options));
}

void StopUploadManager() {
  std::shared_ptr<UploadPipeline> stopped;
  {
    Process& p = TheProcess();
    concurrency::MutexLock lock(p.mu);
    // The pipeline is taken out under the lock but stopped outside it, so callers of Current() are
    // never blocked behind the lane joins. A caller still holding the shared_ptr keeps the object
    // alive until that caller is done.
    stopped.swap(p.pipeline);
  }
  if (stopped) stopped->Stop();
}

void AddToUploadQueue(const std::string& play_guid) {
  if (auto p = Current()) p->AddToUploadQueue(play_guid);
}
void ClearUploadQueue() {
  if (auto p = Current()) p->ClearUploadQueue();
}
apperrors::Status SkipUploadQueue(const models::Play& play) {
  // This works without any pipeline: it builds its own default stages and never touches the queue.
  const UploadStages stages;
  StageOutcome event = stages.EventApiProcess(play);
  if (!event.error.ok() || event.halt) return event.error;
  return stages.PlayApiProcess(play).error;
}
int64_t GetPendingUploads() {
  if (auto p = Current()) return p->GetPendingUploads();
  return 0;
}
void AddUnsyncedToUploadQueue(const std::string& event_guid) {
  if (auto p = Current()) p->AddUnsyncedToUploadQueue(event_guid);
}
std::optional<uint64_t> StartRefill(const std::string& event_guid) {
  if (auto p = Current()) return p->StartRefill(event_guid);
  return std::nullopt;
}
void RefillUploadQueue(const std::string& event_guid, uint64_t generation) {
  if (auto p = Current()) p->RefillUploadQueue(event_guid, generation);
}

namespace testing {
int64_t RetryListSize() {
  if (auto p = Current()) return p->RetryListSize();
  return 0;
}
}  // namespace testing

}  // namespace queues
