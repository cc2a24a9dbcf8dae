/*
 * Runs the two consumers of the push hub's queues. One decodes and logs each incoming frame; the
 * other stores each connection count and registers or removes the timed function keyed
 * "syncedUnsynced". StartPushChannelTasks takes both queues and starts each loop on an owned
 * thread whose stop action closes that loop's queue. StopPushChannelTasks closes and joins both
 * threads and blocks any later start.
 */
#include "listeners/push_channel_tasks.h"

#include <memory>
#include <optional>
#include <string>

#include "concurrency/mutex.h"
#include "concurrency/owned_thread.h"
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
  // While registered, the timed queue runs the event service's TimedPlayCounts.
  queues::AddTimedFunction(kSyncedUnsyncedKey, [] { services::EventService{}.TimedPlayCounts(); });
}

void removeTimedFunctions() { queues::DeleteTimedFunction(kSyncedUnsyncedKey); }

void ProcessIncoming(repos::socket::FrameChannel& incoming) {
  while (std::optional<std::string> frame = incoming.Receive()) {
    auto packet = DecodeWebSocketPacket(*frame);
    if (!packet.ok()) {
      logging::Error(packet.status());  // cut to a kilobyte: it may quote the frame
      continue;
    }
    // Every frame that decodes also lands here, since no event type is handled.
    logging::Error("Unhandled event type");
  }
}

void ListenToCounts(repos::socket::CountChannel& counts) {
  // Local to the loop, so each call starts as unregistered. Worked: counts 0, 1, 2, 1, 0, 1
  // register at the first 1, remove at the 0, and register again at the last 1.
  bool added_timed_functions = false;
  while (std::optional<int> count = counts.Receive()) {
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

// The two tasks of the process, with the queues they read.
struct Tasks {
  concurrency::Mutex mu;
  bool started GUARDED_BY(mu) = false;
  concurrency::OwnedThread reader GUARDED_BY(mu);
  concurrency::OwnedThread listener GUARDED_BY(mu);
};

Tasks& ProcessTasks() {
  static Tasks* tasks = new Tasks();  // never destroyed: tear-down stops the tasks
  return *tasks;
}

}  // namespace

void ProcessIncomingWebSocketMessages() {
  ProcessIncoming(*repos::socket::WaitForIncomingMessagesChannel());
}

void ListenToSocketConnectionCount() {
  ListenToCounts(*repos::socket::WaitForConnectionCountChannel());
}

void StartPushChannelTasks() {
  Tasks& tasks = ProcessTasks();
  // The lock and the started flag make a second call return without taking the queues again.
  concurrency::MutexLock lock(tasks.mu);
  if (tasks.started) return;
  tasks.started = true;
  std::shared_ptr<repos::socket::FrameChannel> incoming =
      repos::socket::WaitForIncomingMessagesChannel();
  std::shared_ptr<repos::socket::CountChannel> counts =
      repos::socket::WaitForConnectionCountChannel();
  // The lambdas hold the shared_ptrs, keeping each queue alive while its thread reads it; the stop
  // action closes the queue so Receive returns and the loop ends.
  tasks.reader = concurrency::OwnedThread([incoming] { ProcessIncoming(*incoming); },
                                          [incoming] { incoming->Close(); });
  tasks.listener = concurrency::OwnedThread([counts] { ListenToCounts(*counts); },
                                            [counts] { counts->Close(); });
}

void StopPushChannelTasks() {
  Tasks& tasks = ProcessTasks();
  concurrency::MutexLock lock(tasks.mu);
  // Marks the tasks as started, so a later StartPushChannelTasks returns without starting new
  // ones.
  tasks.started = true;
  tasks.reader.Stop();
  tasks.listener.Stop();
}

}  // namespace listeners
