/*
 * Builds DownloadIdentifier values for a play's image or video, taking the local file path from
 * PathService. Also keeps a process-wide set of guids whose downloads have completed. The set sits
 * behind one mutex, so any thread may add to it or query it, and entries are never removed.
 */
#include "helpers/downloads.h"

#include <unordered_set>

#include "concurrency/mutex.h"
#include "services/media/path_service.h"

namespace helpers {
namespace {

struct CompletedGuids {
  concurrency::Mutex mu;
  std::unordered_set<std::string> guids GUARDED_BY(mu);
};

CompletedGuids& Completed() {
  static auto* completed = new CompletedGuids();  // process-wide, never destroyed
  return *completed;
}

}  // namespace

models::DownloadIdentifier CreateImageDownloadIdentifier(std::string_view event_guid,
                                                         int64_t play_number,
                                                         const models::Play_Image& image) {
  models::DownloadIdentifier id;
  id.event_guid = std::string(event_guid);
  id.play_guid = image.play_guid;
  id.play_number = play_number;
  id.image_guid = image.guid;
  id.filepath = services::media::PathService().GetLocalImagePathForPlay(image);
  return id;
}

models::DownloadIdentifier CreateVideoDownloadIdentifier(std::string_view event_guid,
                                                         int64_t play_number,
                                                         const models::Play_Video& video) {
  models::DownloadIdentifier id;
  id.event_guid = std::string(event_guid);
  id.play_guid = video.play_guid;
  id.play_number = play_number;
  if (!video.renditions_attributes.empty()) {
    // Only the first rendition's guid is kept; a video without renditions leaves this field empty.
    id.video_rendition_guid = video.renditions_attributes.front().guid;
  }
  id.filepath = services::media::PathService().GetLocalVideoPathForPlay(video);
  return id;
}

void AddToDownloadCompletedGuids(const std::string& guid) {
  // Empty guids are never stored. An identifier missing one of its guids therefore adds only the
  // other, and asking about an empty guid is always false.
  if (guid.empty()) return;
  CompletedGuids& c = Completed();
  concurrency::MutexLock lock(c.mu);
  c.guids.insert(guid);
}

bool IsDownloadCompletedGuid(const std::string& guid) {
  CompletedGuids& c = Completed();
  concurrency::MutexLock lock(c.mu);
  return c.guids.count(guid) > 0;
}

// Adds both guids; whichever of the two is empty is skipped by the overload above.
void AddToDownloadCompletedGuids(const models::DownloadIdentifier& identifier) {
  AddToDownloadCompletedGuids(identifier.image_guid);
  AddToDownloadCompletedGuids(identifier.video_rendition_guid);
}

}  // namespace helpers
