#include "repos/socket/socket_service.h"

#include <chrono>
#include <optional>
#include <utility>

#include "concurrency/mutex.h"
#include "concurrency/periodic_task.h"
#include "logging/log.h"
#include "repos/socket/bulk_messages.h"

namespace repos::socket {
namespace {

constexpr std::chrono::milliseconds kBulkFlushPeriod{50};

// The push channel: absent until the desktop router is built.
struct PushChannel {
  concurrency::Mutex mu;
  concurrency::CondVar ready;
  std::shared_ptr<PushHub> hub GUARDED_BY(mu);
};

PushChannel& Channel() {
  static auto* channel = new PushChannel;  // process-wide, never destroyed
  return *channel;
}

std::shared_ptr<PushHub> CurrentHub() {
  PushChannel& c = Channel();
  concurrency::MutexLock lock(c.mu);
  return c.hub;
}

std::shared_ptr<PushHub> WaitForHub() {
  PushChannel& c = Channel();
  concurrency::MutexLock lock(c.mu);
  while (!c.hub) c.ready.Wait(c.mu);
  return c.hub;
}

// The bulk buffer with its flush task, made with the first bulk message.
class BulkChannel {
 public:
  BulkChannel()
      : flusher_(kBulkFlushPeriod, [this] {
          buffer_.Flush([](std::vector<SocketMessage> batch) { BroadcastBulkMessage(batch); });
        }) {}
  BulkMessages& buffer() { return buffer_; }
  // Ends the flush task (after a flush under way); the buffer then drops
  // what it is given, so that no sender waits for a flush that never comes.
  void Stop() {
    flusher_.Stop();
    buffer_.Close();
  }

 private:
  BulkMessages buffer_;
  concurrency::PeriodicTask flusher_;
};

BulkChannel& Bulk() {
  static auto* bulk = new BulkChannel;  // process-wide, never destroyed
  return *bulk;
}

}  // namespace

void SocketService::CreateMessageAndSend(std::string event, Info info, std::string message,
                                         bool partial, bool errored) const {
  BroadcastMessage(
      SocketMessage{std::move(event), std::move(info), std::move(message), partial, errored});
}

void SocketService::CreateBulkMessageAndSend(std::string event, Info info, std::string message,
                                             bool partial, bool errored) const {
  Bulk().buffer().Add(
      SocketMessage{std::move(event), std::move(info), std::move(message), partial, errored});
}

void BroadcastMessage(const SocketMessage& message) {
  std::optional<std::string> frame = EncodeSocketMessage(message);
  if (!frame) return;
  SendMessage(std::move(*frame));
}

void BroadcastBulkMessage(const std::vector<SocketMessage>& messages) {
  std::optional<std::string> frame = EncodeBulkSocketMessage(messages);
  if (!frame) return;
  SendMessage(std::move(*frame));
}

void SendMessage(std::string frame) {
  std::shared_ptr<PushHub> hub = CurrentHub();
  if (!hub) {
    logging::Error("OutgoingMessagesChannel not ready yet");
    return;
  }
  hub->outgoing()->Send(std::move(frame));
}

net::Handler InitPushHub(const HubOptions& options) {
  PushChannel& c = Channel();
  concurrency::MutexLock lock(c.mu);
  if (!c.hub) {
    c.hub = PushHub::Start(options);
    c.ready.SignalAll();
  }
  return c.hub->WebSocketHandler();
}

std::shared_ptr<FrameChannel> WaitForIncomingMessagesChannel() { return WaitForHub()->incoming(); }

std::shared_ptr<CountChannel> WaitForConnectionCountChannel() {
  return WaitForHub()->connection_counts();
}

void ShutdownPushChannel() {
  // The hub first: a flush waiting for room in its outgoing queue ends.
  std::shared_ptr<PushHub> hub = CurrentHub();
  if (hub) hub->Shutdown();
  Bulk().Stop();
}

void ShutdownPushHubForTesting() {
  std::shared_ptr<PushHub> hub;
  {
    PushChannel& c = Channel();
    concurrency::MutexLock lock(c.mu);
    hub.swap(c.hub);
  }
  if (hub) hub->Shutdown();
}

}  // namespace repos::socket
