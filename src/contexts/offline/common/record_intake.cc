/*
 * Looks up the default angle in the code types store for sport 1, and hands a play to the upload
 * queue only when the client settings report cloud mode.
 */
#include "contexts/offline/common/record_intake.h"

#include "current_user/client_settings.h"
#include "queues/upload_manager.h"
#include "repos/db/code_types_db.h"

namespace contexts::offline::common {

int64_t DefaultAngleId() { return repos::db::CodeTypesDb().GetDefaultAngleId(1); }

void QueueInCloudMode(const RecordIntakeDeps& deps, const std::string& play_guid) {
  if (!current_user::ClientSettingsService().IsCloudMode()) return;
  // An injected queue takes precedence over the process queue.
  if (deps.add_to_upload_queue) {
    deps.add_to_upload_queue(play_guid);
  } else {
    queues::AddToUploadQueue(play_guid);
  }
}

}  // namespace contexts::offline::common
