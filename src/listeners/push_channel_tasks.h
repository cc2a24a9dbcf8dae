// The two tasks of the desktop API that read the push channel's queues:
// the reader of the frames desktop clients send, and the listener of the
// number of connected desktop clients, which stores the count and keeps
// the timed function "syncedUnsynced" registered exactly while a client is
// connected. The hub's queues stall without them.
// Each function is one task; the module runs both on tasks of its own
// (StartPushChannelTasks) until tear-down stops them.
#pragma once

namespace listeners {

// Takes every frame from the incoming queue (waiting until the hub
// exists), decodes it, and logs at error level "Unhandled event type", or
// the decoding failure's text. Nothing else is done with a frame. Returns
// only when the queue is closed (tests).
void ProcessIncomingWebSocketMessages();

// Takes every count from the connection-count queue (waiting until the hub
// exists), stores it (SetJavaClientConnectionCount) in arrival order,
// registers "syncedUnsynced" when it is not registered and the count is
// above 0, and removes it when it is registered and the count is 0.
// Returns only when the queue is closed (tests).
void ListenToSocketConnectionCount();

// Starts both as tasks that the module owns; once, after the hub exists
// (InitPushHub): their queues are taken here.
void StartPushChannelTasks();

// Tear-down: closes both queues (the hub's shutdown closes them too) and
// waits for both tasks to end. They are not started again.
void StopPushChannelTasks();

}  // namespace listeners
