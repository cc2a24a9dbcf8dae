// The way in for every sender of push messages to desktop clients, and the
// process-wide push channel behind it: the queues and the hub, made once
// when the desktop router is built, and the bulk buffer, flushed every 50
// milliseconds by a task that the bulk buffer owns. Until the hub exists
// every message is dropped with the error line "OutgoingMessagesChannel not
// ready yet".
// All functions are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "repos/socket/hub.h"
#include "repos/socket/message.h"

namespace repos::socket {

// Stateless; senders make one where they need it.
class SocketService {
 public:
  // Sends one message on its own. Waits while the outgoing queue is full.
  void CreateMessageAndSend(std::string event, Info info, std::string message, bool partial,
                            bool errored) const;
  // Gathers the message with the others of its event name; all of them go
  // as one bulk frame at the next 50-millisecond flush. Waits while that
  // name already holds 1000 messages.
  void CreateBulkMessageAndSend(std::string event, Info info, std::string message, bool partial,
                                bool errored) const;
};

// Encodes and sends one message; one that cannot be encoded is dropped
// without a word.
void BroadcastMessage(const SocketMessage& message);
// Encodes and sends one bulk frame; nothing for an empty list, and nothing
// when the list cannot be encoded.
void BroadcastBulkMessage(const std::vector<SocketMessage>& messages);
// Puts an encoded frame on the outgoing queue, waiting while it is full;
// before the hub exists, logs "OutgoingMessagesChannel not ready yet" at
// error level and drops the frame.
void SendMessage(std::string frame);

// Makes the module queues and the hub and starts the hub's loop and single
// writer, once; later calls change nothing. Returns the handler of the push
// channel, for GET "/websocket" on the desktop router. `options` is the test
// seam for the hub's limits; the service uses the defaults.
net::Handler InitPushHub(const HubOptions& options = {});

// The queues the desktop API's two push-channel tasks read; each waits
// until the hub exists.
std::shared_ptr<FrameChannel> WaitForIncomingMessagesChannel();
std::shared_ptr<CountChannel> WaitForConnectionCountChannel();

// Tear-down: shuts the hub down (every queue closed, its threads joined),
// then stops the bulk flusher. Messages sent later go nowhere, without a
// word; the desktop API's two push-channel tasks see their queues closed
// and end.
void ShutdownPushChannel();

// Test seam: shuts the hub down (every queue closed, its threads joined)
// and forgets it, so that messages are dropped again and InitPushHub makes
// a new one.
void ShutdownPushHubForTesting();

}  // namespace repos::socket
