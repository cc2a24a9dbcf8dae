// The play upload pipeline: a queue of play GUIDs (no GUID twice), fed to
// four lanes in order (event, play, then image and video side by side),
// each lane running one stage at a time on its own thread; a failed item
// waits on the retry list for the next retry tick that finds the service
// online and not in "lanserver" mode, up to its retry limit; the plays on
// which a stage runs; the pending count and its "pendingUploads" push; and
// the refill of the queue from the database for one event.
// Hand-offs between lanes wait in arrival order in the receiving lane's
// list (no thread per waiting item; a play already waiting there is not
// added again). A clear starts a new generation: no item queued, waiting,
// handed off or failing before it goes on after it (nor comes back from
// the retry list), whatever is added later; a refill fills the queue only
// while the generation its start began is current, so a later stop or
// start ends it.
// Safe for concurrent use. Lock order: the refill lock, then the queue
// lock; the processing lock is taken alone. No lock is held while a stage
// runs, the database is read or a message is pushed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "apperrors/status.h"
#include "concurrency/clock.h"
#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
#include "concurrency/periodic_task.h"
#include "current_user/client_settings.h"
#include "models/plays.h"
#include "queues/upload_stages.h"

namespace queues {

// One item of the pipeline; the same item travels through the lanes and
// the retry list, so its retry count persists.
struct UploadObject {
  std::string play_guid;
  int64_t retry_count = 0;  // under the pipeline's queue lock once queued
  uint64_t generation = 0;  // the clear it was queued after; the pipeline's
};
using UploadItem = std::shared_ptr<UploadObject>;

// Stage levels, as the processing set records them.
enum class StageLevel : int { kEvent = 1, kPlay = 3, kImage = 4, kVideo = 5 };

struct UploadPipelineOptions {
  concurrency::Clock* clock = &concurrency::SystemClock();
  std::chrono::nanoseconds retry_delay;  // default: Upload().RetryDelay seconds
  int64_t max_retry_count = 0;           // default: Upload().MaxRetryCount
  int64_t max_retry_count_client_mode = 0;
  UploadStageDeps stages;                               // default: DefaultUploadStageDeps()
  std::function<bool()> is_online;                      // default: the online status
  std::function<current_user::ApplicationMode()> mode;  // default: the stored mode
  std::function<void(int64_t pending)> push_pending;    // default: the push hub
};
UploadPipelineOptions DefaultUploadPipelineOptions();

class UploadPipeline {
 public:
  // Starts the four lane threads and the retry tick.
  explicit UploadPipeline(UploadPipelineOptions options = DefaultUploadPipelineOptions());
  UploadPipeline(const UploadPipeline&) = delete;
  UploadPipeline& operator=(const UploadPipeline&) = delete;
  ~UploadPipeline();  // Stop()

  // Stops the tick and the lanes (a stage under way runs to its end) and
  // joins them. Later calls do nothing.
  void Stop() EXCLUDES(mu_);

  // Queues a new item for the GUID (retry count 0), or the given item with
  // its count; nothing when the queue holds that GUID already.
  void AddToUploadQueue(const std::string& play_guid) EXCLUDES(mu_);
  void AddToUploadQueue(UploadItem item) EXCLUDES(mu_);
  // Empties the queue and the retry list and drops whatever was queued or
  // handed on before; a stage under way runs to its end.
  void ClearUploadQueue() EXCLUDES(mu_);
  // The event and play stages on the caller's thread, for the desktop
  // capture's immediate upload: their error, none after a halt.
  apperrors::Status SkipUploadQueue(const models::Play& play) const;
  // Queued items + plays with a stage running + items on the retry list.
  int64_t GetPendingUploads() const EXCLUDES(mu_, processing_mu_);
  // The refill's start, on the caller's thread: outside "lanserver" mode,
  // for a non-empty GUID, clears the queue and returns the generation that
  // clear began; none otherwise (nothing is cleared).
  std::optional<uint64_t> StartRefill(const std::string& event_guid) EXCLUDES(mu_);
  // The rest of the refill, on a task of its own: reads the event's
  // unsynced, undeleted plays and queues them, all at once and only while
  // `generation` is still the current one (a clear or another start since
  // ends it), then pushes the pending count.
  void RefillUploadQueue(const std::string& event_guid, uint64_t generation)
      EXCLUDES(refill_mu_, mu_);
  // Both halves on the caller's thread.
  void AddUnsyncedToUploadQueue(const std::string& event_guid) EXCLUDES(refill_mu_, mu_);
  // Items on the retry list (tests wait on it).
  int64_t RetryListSize() const EXCLUDES(mu_);
  // Pushes "pendingUploads" with the pending count.
  void TimedCheckPendingUploads() const;

 private:
  struct Lane {
    std::deque<UploadItem> waiting;
  };

  void RunLane(StageLevel level) EXCLUDES(mu_);
  void RunStage(StageLevel level, const UploadItem& item) EXCLUDES(mu_, processing_mu_);
  void HandOff(StageLevel to, const UploadItem& item) EXCLUDES(mu_);
  void Retry(const UploadItem& item) EXCLUDES(mu_);
  void RetryTick() EXCLUDES(mu_);
  Lane& LaneOf(StageLevel level) REQUIRES(mu_);
  // Appends the item unless the queue holds its GUID; true when added.
  bool AddLocked(UploadItem item) REQUIRES(mu_);
  void ClearLocked() REQUIRES(mu_);
  void AddProcessing(const std::string& guid, StageLevel level) EXCLUDES(processing_mu_);
  void RemoveProcessing(const std::string& guid, StageLevel level) EXCLUDES(processing_mu_);

  const UploadPipelineOptions options_;
  const UploadStages stages_;

  concurrency::Mutex refill_mu_ ACQUIRED_BEFORE(mu_);

  mutable concurrency::Mutex mu_;
  concurrency::CondVar changed_;  // an item or the stop came
  std::deque<UploadItem> main_queue_ GUARDED_BY(mu_);
  std::deque<UploadItem> retry_queue_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  Lane play_lane_ GUARDED_BY(mu_);
  Lane image_lane_ GUARDED_BY(mu_);
  Lane video_lane_ GUARDED_BY(mu_);

  mutable concurrency::Mutex processing_mu_;
  std::map<std::string, std::multiset<int>> processing_ GUARDED_BY(processing_mu_);

  // Last: started once the rest is set, stopped first.
  concurrency::OwnedThread event_lane_;
  concurrency::OwnedThread play_lane_thread_;
  concurrency::OwnedThread image_lane_thread_;
  concurrency::OwnedThread video_lane_thread_;
  std::unique_ptr<concurrency::PeriodicTask> retry_ticker_;
};

// The process's pipeline. InitUploadManager makes it (on `clock`; tests
// pass a fake one), a second call while it runs does nothing;
// StopUploadManager (tear-down, tests) stops and removes it. The other
// calls act on it, and do nothing (0 for the count) while there is none.
void InitUploadManager(concurrency::Clock& clock = concurrency::SystemClock());
void StopUploadManager();
void AddToUploadQueue(const std::string& play_guid);
void ClearUploadQueue();
apperrors::Status SkipUploadQueue(const models::Play& play);
int64_t GetPendingUploads();
void AddUnsyncedToUploadQueue(const std::string& event_guid);
// The two halves of the start-upload request's refill (see UploadPipeline);
// none from StartRefill while there is no pipeline.
std::optional<uint64_t> StartRefill(const std::string& event_guid);
void RefillUploadQueue(const std::string& event_guid, uint64_t generation);

namespace testing {
// The process's pipeline's retry list length (0 while there is none): a
// test waits on it to know no play is still in flight.
int64_t RetryListSize();
}  // namespace testing

}  // namespace queues
