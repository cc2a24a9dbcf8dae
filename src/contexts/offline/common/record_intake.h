// What the image and video record intakes share: their repositories and
// upload queue, the default camera angle and the hand-on of the play.
// Safe for concurrent use; the deps' parts are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "repos/db/plays_db.h"

namespace contexts::offline::common {

struct RecordIntakeDeps {
  const repos::db::PlaysDb& plays = repos::db::DefaultPlaysDb();
  // Queues a play for upload; null: the process's play upload queue.
  std::function<void(const std::string& play_guid)> add_to_upload_queue;
};

// The first code of sport 1's "Angle" code type, or 0 (no such code, or
// the read failed).
int64_t DefaultAngleId();

// Queues the play for upload in "cloud" mode only: a LAN host keeps what it
// receives.
void QueueInCloudMode(const RecordIntakeDeps& deps, const std::string& play_guid);

}  // namespace contexts::offline::common
