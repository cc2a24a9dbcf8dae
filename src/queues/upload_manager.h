// The play upload pipeline's tasks. For now they only run: the upload
// manager waits for play GUIDs that nothing hands it yet, and the retry
// manager ticks every Upload.RetryDelay seconds of the configuration with
// nothing to retry. The lanes and the upload stages join them when the
// pipeline is built.
// Safe for concurrent use.
#pragma once

#include "concurrency/clock.h"

namespace queues {

// Makes the retry ticker (on `clock`; tests pass a fake one) and starts the
// upload manager and retry manager tasks; the play upload queue starts
// empty. A second call while they run does nothing.
void InitUploadManager(concurrency::Clock& clock = concurrency::SystemClock());

// Tear-down and tests: stops both tasks and waits for them.
void StopUploadManager();

}  // namespace queues
