#include "listeners/push_channel_tasks.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "listeners/frame_decoder.h"
#include "logging/log.h"
#include "queues/timed_queue.h"
#include "repos/api/client_count.h"
#include "repos/socket/socket_service.h"
#include "services/event_service.h"

namespace listeners {
namespace {

constexpr char kSyncedUnsyncedKey[] = "syncedUnsynced";

void addTimedFunctions() {
  queues::AddTimedFunction(kSyncedUnsyncedKey, [] { services::EventService{}.TimedPlayCounts(); });
}

void removeTimedFunctions() { queues::DeleteTimedFunction(kSyncedUnsyncedKey); }

}  // namespace

void ProcessIncomingWebSocketMessages() {
  std::shared_ptr<repos::socket::FrameChannel> incoming =
      repos::socket::WaitForIncomingMessagesChannel();
  while (std::optional<std::string> frame = incoming->Receive()) {
    auto packet = DecodeWebSocketPacket(*frame);
    if (!packet.ok()) {
      logging::Error(packet.status());  // cut to a kilobyte: it may quote the frame
      continue;
    }
    logging::Error("Unhandled event type");
  }
}

void ListenToSocketConnectionCount() {
  std::shared_ptr<repos::socket::CountChannel> counts =
      repos::socket::WaitForConnectionCountChannel();
  bool added_timed_functions = false;
  while (std::optional<int> count = counts->Receive()) {
    repos::api::SetJavaClientConnectionCount(*count);
    if (!added_timed_functions && *count > 0) {
      addTimedFunctions();
      added_timed_functions = true;
    } else if (added_timed_functions && *count == 0) {
      removeTimedFunctions();
      added_timed_functions = false;
    }
  }
}

void StartPushChannelTasks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread(ProcessIncomingWebSocketMessages).detach();
    std::thread(ListenToSocketConnectionCount).detach();
  });
}

}  // namespace listeners
