// The event upload queue's task. For now it only runs: its listener ticks
// every Upload.RetryDelay seconds of the configuration and has no event
// GUIDs to post yet. The queue of event GUIDs and the posting join it when
// the event upload queue is built.
// Safe for concurrent use.
#pragma once

#include "concurrency/clock.h"

namespace queues::events {

// Makes the retry ticker (on `clock`; tests pass a fake one) and starts the
// listener task. A second call while it runs does nothing.
void InitEventUploadManager(concurrency::Clock& clock = concurrency::SystemClock());

// Tear-down and tests: stops the listener and waits for it.
void StopEventUploadManager();

}  // namespace queues::events
