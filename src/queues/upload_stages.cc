/*
 * Runs the four upload stages for one play against the remote party of the current mode, mostly
 * reading connectivity, mode and stored records fresh on each call. Each stage makes at most one
 * record call, or one file put and record post per unsynced file, and paces it with a scoped
 * MinimumDuration that sleeps on every return path. On a "taken" refusal a stage reads the remote
 * record back and checks PlaysDb to decide whether to halt. The image and video post stages share
 * MediaApiProcess and are also called from inside the file loops, after each successful put.
 */
#include "queues/upload_stages.h"

#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "current_user/client_settings.h"
#include "logging/log.h"
#include "repos/api/online_status.h"
#include "repos/db/plays_db.h"
#include "services/media/path_service.h"

namespace queues {
namespace {

using current_user::ApplicationMode;

// Read on every call, so a mode change applies from the next stage call onward.
ApplicationMode Mode() { return current_user::ClientSettingsService().GetMode(); }
bool Online() { return repos::api::OnlineStatus().IsOnline(); }
// A refusal is recognised only by the substring "taken" in the message, so an ok status never
// counts; for example, "guid already taken" matches.
bool Taken(const apperrors::Status& s) {
  return !s.ok() && s.message().find("taken") != std::string::npos;
}

// Sleeps out the rest of `minimum` after `start` when it goes out of scope,
// so that every way out of a stage keeps the pace.
class MinimumDuration {
 public:
  explicit MinimumDuration(std::chrono::milliseconds minimum) : minimum_(minimum) {}
  MinimumDuration(const MinimumDuration&) = delete;
  MinimumDuration& operator=(const MinimumDuration&) = delete;
  // Sleeps only if Begin ran, so a stage that made no remote call returns at once. The sign check
  // skips the wait if the clock reading comes out negative. Example: minimum 500 ms and elapsed
  // 120 ms give a 380 ms sleep.
  ~MinimumDuration() {
    if (!start_) return;
    const auto elapsed = std::chrono::steady_clock::now() - *start_;
    if (elapsed >= std::chrono::nanoseconds::zero() && elapsed < minimum_) {
      std::this_thread::sleep_for(minimum_ - elapsed);
    }
  }
  // A call to the remote party begins now (the last one sets the end).
  void Begin() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::milliseconds minimum_;
  // Empty until the first Begin. Each later Begin moves the start forward, so the wait is measured
  // from the last call.
  std::optional<std::chrono::steady_clock::time_point> start_;
};

logging::FieldLogger WithPlay(const std::string& play_guid) {
  return logging::WithFields({{"playGuid", logging::V(play_guid)}});
}

}  // namespace

UploadStageDeps DefaultUploadStageDeps() {
  // Function-local statics are built once, on the first call, and are not deleted here, so the
  // returned pointers stay valid for later calls.
  static const repos::api::events::EventsApi* events_api = new repos::api::events::EventsApi();
  static const repos::api::plays::PlaysApi* plays_api = new repos::api::plays::PlaysApi();
  static const services::HostService* host = new services::HostService();
  return UploadStageDeps{
      .events_api = events_api,
      .plays_api = plays_api,
      .aws = &services::DefaultAwsService(),
      .host = host,
      .min_api_wait = std::chrono::milliseconds(config::Upload().MinApiWaitTimeMs),
      .min_file_wait = std::chrono::milliseconds(config::Upload().MinFileWaitTimeMs),
  };
}

UploadStages::UploadStages(UploadStageDeps deps) : deps_(std::move(deps)) {}

std::optional<models::Play> UploadStages::GetPlayFromUploadObject(
    const std::string& play_guid) const {
  auto play = repos::db::PlaysDb().GetPlay(play_guid);
  // A deleted play or event, or one with an empty GUID, counts the same as a failed read: nothing
  // to send.
  if (!play.ok() || play->deleted || play->guid.empty()) return std::nullopt;
  auto event = repos::db::DefaultEventsDb().GetEvent(play->football_event_guid);
  if (!event.ok() || event->deleted || event->guid.empty()) return std::nullopt;
  return std::move(play).value();
}

bool UploadStages::IsEventACloudEvent(const std::string& event_guid) const {
  auto event = repos::db::DefaultEventsDb().GetEvent(event_guid);
  // An id of 0 is treated as "no cloud id"; a failed read also yields false.
  return event.ok() && event->id != 0;
}

StageOutcome UploadStages::EventApiProcess(const models::Play& play) const {
  MinimumDuration pace(deps_.min_api_wait);
  StageOutcome out;
  if (Online() && Mode() != ApplicationMode::kLanServer) {
    pace.Begin();
    out.error = deps_.events_api->PostEventForPlay(play);
  } else {
    // Offline or in LAN-server mode, no remote call is made and there is no pacing sleep. The item
    // halts only when the stored event reads fine but is deleted or has an empty GUID. Otherwise
    // an ok, unhalted outcome hands the item on.
    auto event = repos::db::DefaultEventsDb().GetEvent(play.football_event_guid);
    if (event.ok() && (event->guid.empty() || event->deleted)) out.halt = true;
    return out;
  }
  if (!out.error.ok()) {
    WithPlay(play.guid).Error("Stage event api ", out.error.message());
    // The read-back result is ignored. The error stays in the outcome, so the item still goes to
    // the retry list.
    if (Taken(out.error)) {
      deps_.events_api->GetEvent(play.football_event_guid).IgnoreError();
      logging::Info("Overwriting local event");
    }
  }
  return out;
}

StageOutcome UploadStages::PlayApiProcess(const models::Play& given) const {
  MinimumDuration pace(deps_.min_api_wait);
  StageOutcome out;
  const ApplicationMode mode = Mode();
  // In LAN-server mode the play stage ends the item with an ok status.
  if (mode == ApplicationMode::kLanServer) return StageOutcome{{}, true};
  if (Online()) {
    // In cloud mode the play's event must already carry a cloud id. Without one the item is halted
    // rather than retried.
    if (mode == ApplicationMode::kCloud && !IsEventACloudEvent(given.football_event_guid)) {
      out.error = apperrors::Status::FailedPrecondition(kCannotPostEventText);
      out.halt = true;
      WithPlay(given.guid).Error("Stage play api ", out.error.message());
      return out;
    }
    models::Play play = given;
    pace.Begin();
    out.error = deps_.plays_api->PostPlay(play);
  } else {
    // Offline gives an error without halt, which sends the item to retry.
    out.error = apperrors::Status::Unavailable(kNotOnlineText);
  }
  if (!out.error.ok()) {
    WithPlay(given.guid).Error("Stage play api ", out.error.message());
    if (Taken(out.error)) {
      deps_.plays_api->GetPlay(given.guid).IgnoreError();
      logging::Info("Overwriting local play");
      // After a "taken" refusal the item ends only once the play is fully synced; otherwise it
      // stays in retry.
      if (repos::db::PlaysDb().IsPlayFullySynced(given.guid)) {
        logging::Info("Play is already fully synced");
        out.halt = true;
      }
    }
  }
  return out;
}

StageOutcome UploadStages::MediaApiProcess(const std::string& play_guid, const char* guid_key,
                                           const std::string& guid, const char* label,
                                           const std::function<apperrors::Status()>& post) const {
  MinimumDuration pace(deps_.min_api_wait);
  StageOutcome out;
  if (Online() && Mode() != ApplicationMode::kLanServer) {
    pace.Begin();
    out.error = post();
  } else {
    out.error = apperrors::Status::Unavailable(kNotOnlineText);
  }
  if (!out.error.ok()) {
    logging::WithFields({{"playGuid", logging::V(play_guid)}, {guid_key, logging::V(guid)}})
        .Error(label, out.error.message());
    if (Taken(out.error)) {
      deps_.plays_api->GetPlay(play_guid).IgnoreError();
      logging::Info("Overwriting local play");
      // Here halt is assigned outright from the sync check, after the read-back of the play.
      out.halt = repos::db::PlaysDb().IsPlayFullySynced(play_guid);
    }
  }
  return out;
}

StageOutcome UploadStages::ImageApiProcess(models::Play_Image image) const {
  // The lambda holds `image` by reference. This is valid because MediaApiProcess calls it before
  // this function returns.
  return MediaApiProcess(image.play_guid, "ImageGuid", image.guid, "Stage image api ",
                         [&] { return deps_.plays_api->PostPlayImage(image); });
}

StageOutcome UploadStages::VideoApiProcess(const models::Play_Video& video) const {
  return MediaApiProcess(video.play_guid, "VideoGuid", video.guid, "Stage video api ",
                         [&] { return deps_.plays_api->PostPlayVideo(video); });
}

StageOutcome UploadStages::ImageUploadProcess(const models::Play& play) const {
  MinimumDuration pace(deps_.min_file_wait);
  // This default outcome is returned offline or in LAN-server mode, unless the full-sync check
  // below sets halt.
  StageOutcome out{apperrors::Status::Unavailable(kNotOnlineText), false};
  const ApplicationMode mode = Mode();
  if (Online() && mode != ApplicationMode::kLanServer) {
    // An absent list is copied as empty and treated the same as an empty one.
    const std::vector<models::Play_Image> images =
        play.images.value_or(std::vector<models::Play_Image>{});
    if (images.empty()) {
      // Nothing to send can never become something: the lane is done.
      WithPlay(play.guid).Debug("No images to upload");
      return StageOutcome{};
    }
    // Every image already synced is a lane that is done, not a failure.
    out.error = apperrors::Status::Ok();
    const services::media::PathService paths;
    for (const models::Play_Image& image : images) {
      if (image.synced) continue;
      // Begin is called per file, so the stage's final sleep counts from the start of the last
      // put.
      pace.Begin();
      apperrors::Status sent;
      // In cloud mode the S3 key is built from the play GUID, camera id and image GUID with
      // ".jpg". In every other mode that reaches this point the file goes to the host.
      if (mode == ApplicationMode::kCloud) {
        sent = deps_.aws->UploadFileToS3(
            paths.GetLocalImagePathForPlay(image),
            paths.BuildS3PathForPlay(image.play_guid, image.camera_id, image.guid, ".jpg"));
      } else {
        sent = deps_.host->UploadImageToHost(image);
      }
      if (!sent.ok()) {
        WithPlay(play.guid).Error("Stage image upload ", sent.message());
        // A failed put stops the loop without halt. Images before it stay posted, and the rest
        // wait for the retry.
        return StageOutcome{sent, false};
      }
      StageOutcome posted = ImageApiProcess(image);
      // A failed or halted record post ends the loop, and that outcome is returned unchanged.
      if (!posted.error.ok() || posted.halt) return posted;
    }
  }
  // This check runs after the loop and also offline, so an offline but fully synced play gets the
  // Unavailable error together with halt.
  if (repos::db::PlaysDb().IsPlayFullySynced(play.guid)) {
    logging::Info("Play is already fully synced");
    out.halt = true;
  }
  return out;
}

StageOutcome UploadStages::VideoUploadProcess(const models::Play& play) const {
  MinimumDuration pace(deps_.min_file_wait);
  StageOutcome out{apperrors::Status::Unavailable(kNotOnlineText), false};
  const ApplicationMode mode = Mode();
  if (Online() && mode != ApplicationMode::kLanServer) {
    const std::vector<models::Play_Video> videos =
        play.videos.value_or(std::vector<models::Play_Video>{});
    if (videos.empty()) {
      WithPlay(play.guid).Debug("No videos to upload");
      return StageOutcome{};
    }
    out.error = apperrors::Status::Ok();
    const services::media::PathService paths;
    for (const models::Play_Video& video : videos) {
      if (video.synced) continue;
      // An empty rendition list would leave front() below without an element.
      if (video.renditions_attributes.empty()) {
        // Without a rendition there is no file and no object key: retrying
        // cannot help, and the play's other videos still go. The play
        // stays unsynced for this one.
        logging::WithFields(
            {{"playGuid", logging::V(play.guid)}, {"VideoGuid", logging::V(video.guid)}})
            .Error("Stage video upload ", kNoRenditionText);
        continue;
      }
      pace.Begin();
      apperrors::Status sent;
      if (mode == ApplicationMode::kCloud) {
        sent = deps_.aws->UploadFileToS3(
            paths.GetLocalVideoPathForPlay(video),
            paths.BuildS3PathForPlay(video.play_guid, video.camera_id,
                                     video.renditions_attributes.front().guid, ".mp4"));
      } else {
        sent = deps_.host->UploadVideoToHost(video);
      }
      if (!sent.ok()) {
        WithPlay(play.guid).Error("Stage video upload ", sent.message());
        return StageOutcome{sent, false};
      }
      StageOutcome posted = VideoApiProcess(video);
      // As with images, a failed or halted record post stops the remaining videos.
      if (!posted.error.ok() || posted.halt) return posted;
    }
  }
  // This check runs in the same cases as the image stage's: after the loop, or offline.
  if (repos::db::PlaysDb().IsPlayFullySynced(play.guid)) {
    logging::Info("Play is already fully synced");
    out.halt = true;
  }
  return out;
}

}  // namespace queues
