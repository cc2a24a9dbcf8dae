// The four stages of the play upload pipeline and what each does towards
// the remote party of the current mode: the event stage posts the play's
// event, the play stage the play record, the image and video stages put
// each unsynced file (S3 in "cloud" mode, the LAN host in "lanclient" mode)
// and post its record. Each returns an outcome: `halt` ends the item, an
// error without `halt` sends it to the retry list, neither hands it on.
// Every call to the remote party lasts at least its minimum duration.
// Stateless apart from the dependencies fixed at construction; safe for
// concurrent use (the image and video stages of one play run side by side,
// each on its own copy of the play).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "apperrors/status.h"
#include "models/plays.h"
#include "repos/api/events/events_api.h"
#include "repos/api/plays/plays_api.h"
#include "repos/db/events_db.h"
#include "services/aws_service.h"
#include "services/host_service.h"

namespace queues {

inline constexpr char kNotOnlineText[] = "Not Online";
inline constexpr char kCannotPostEventText[] = "Cannot post associated event to cloud";
inline constexpr char kNoRenditionText[] = "The video has no rendition to upload";

struct StageOutcome {
  apperrors::Status error;
  bool halt = false;
};

// What the stages work with; the process's real ones by default.
struct UploadStageDeps {
  const repos::api::events::RemoteEventsRepository* events_api = nullptr;
  const repos::api::plays::RemotePlaysRepository* plays_api = nullptr;
  const services::AwsService* aws = nullptr;
  const services::HostService* host = nullptr;
  std::chrono::milliseconds min_api_wait{0};
  std::chrono::milliseconds min_file_wait{0};
};
// Every dependency real, the minimum durations from the configuration.
UploadStageDeps DefaultUploadStageDeps();

class UploadStages {
 public:
  explicit UploadStages(UploadStageDeps deps = DefaultUploadStageDeps());

  // The stored play and its stored event, neither deleted; none otherwise
  // (also for a play or an event that is not stored: nothing to send).
  std::optional<models::Play> GetPlayFromUploadObject(const std::string& play_guid) const;

  StageOutcome EventApiProcess(const models::Play& play) const;
  StageOutcome PlayApiProcess(const models::Play& play) const;
  // A play without images (videos), or whose images (videos) are all
  // synced, is done for that lane: no error. A video without a rendition
  // is logged and passed over; the play's other videos still go.
  StageOutcome ImageUploadProcess(const models::Play& play) const;
  StageOutcome VideoUploadProcess(const models::Play& play) const;
  StageOutcome ImageApiProcess(models::Play_Image image) const;
  StageOutcome VideoApiProcess(const models::Play_Video& video) const;

  // Whether the stored event has a cloud id.
  bool IsEventACloudEvent(const std::string& event_guid) const;

 private:
  // The record post of an image or video: `post` sends it; a failure is
  // logged under "<label>" with its own GUID field, and a "taken" refusal
  // reads the play back and ends the item once the play is fully synced.
  StageOutcome MediaApiProcess(const std::string& play_guid, const char* guid_key,
                               const std::string& guid, const char* label,
                               const std::function<apperrors::Status()>& post) const;

  UploadStageDeps deps_;
};

}  // namespace queues
