#include "contexts/offline/patch_event/patch_event.h"

#include <cstdlib>

#include "contexts/offline/common/scope.h"
#include "current_user/profile.h"
#include "queues/priority/priority_queue_manager.h"
#include "setup/environment/environment.h"

namespace contexts::offline::patch_event {
namespace {

const queues::media::MediaService& ModuleMediaService() {
  static const auto* const media = new queues::media::MediaService();
  return *media;
}

std::string VideoQueueName() {
  const char* name = std::getenv(setup::environment::kVideoQueue);
  return name != nullptr ? name : "";
}

}  // namespace

int64_t getTeamID() { return current_user::GetProfile()->team_id; }

apperrors::Status PatchEvent(models::FootballEventPatch patch, int64_t team_id,
                             const PatchEventDeps& deps) {
  const std::string guid = patch.guid.value_or("");
  ASSIGN_OR_RETURN(const models::FootballEvent stored,
                   common::FindTeamEvent(guid, team_id, deps.events));

  patch.team_id = getTeamID();
  if (stored.synced) return apperrors::Status::InvalidArgument(std::string(kNotOwnerText));
  // The sync state and the hosting stay as they stand in the store, whatever
  // the patch says: the flags read above would undo an upload's answer or
  // an unhosting stored meanwhile.
  patch.synced.reset();
  patch.hosted.reset();

  RETURN_IF_ERROR(deps.events.PatchEvent(patch));
  ASSIGN_OR_RETURN(const models::FootballEvent event, deps.events.FindEvent(guid));
  if (!event.hosted) {
    // Hosting again is retried by the next patch; the change is stored.
    deps.events.HostEvent(guid, true).IgnoreError();
  }
  queues::priority::PriorityQueueManager::DeleteForEvent(VideoQueueName(), guid);
  if (event.deleted) {
    RETURN_IF_ERROR(deps.events.HostEvent(guid, false));
    const queues::media::MediaService& media =
        deps.media != nullptr ? *deps.media : ModuleMediaService();
    RETURN_IF_ERROR(media.DeleteMediaForEvent(guid));
  }
  return apperrors::Status::Ok();
}

}  // namespace contexts::offline::patch_event
