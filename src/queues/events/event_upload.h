// The event upload queue's task. For now it only runs: its listener ticks
// every 5 seconds and has no event GUIDs to post yet. The queue of event
// GUIDs and the posting join it when the event upload queue is built.
// Safe for concurrent use.
#pragma once

namespace queues::events {

// Makes the retry ticker and starts the listener task. A second call while
// it runs does nothing.
void InitEventUploadManager();

// Tear-down and tests: stops the listener and waits for it.
void StopEventUploadManager();

}  // namespace queues::events
