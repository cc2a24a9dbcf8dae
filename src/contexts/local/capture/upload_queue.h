// Where the desktop capture flows hand their plays on for upload: the play
// upload queue, and the immediate upload of advanced capture. The process's
// pipeline unless a test hands in another.
// The functions are called from request threads; the process's are safe
// for concurrent use.
#pragma once

#include <functional>
#include <string>

#include "apperrors/status.h"
#include "models/plays.h"

namespace contexts::local {

struct UploadQueue {
  // Queues the play's GUID (a GUID already queued is not added twice).
  std::function<void(const std::string& play_guid)> add;
  // Runs the event and play stages for the play now: their error.
  std::function<apperrors::Status(const models::Play& play)> skip;
};

// The process's play upload pipeline.
UploadQueue DefaultUploadQueue();

}  // namespace contexts::local
