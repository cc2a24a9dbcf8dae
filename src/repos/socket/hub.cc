#include "repos/socket/hub.h"

#include <optional>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "net/websocket.h"
#include "utils/desktop_origin.h"

namespace repos::socket {
namespace {

net::Deadline After(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

// One desktop client. Its connection is served from the server's loop: the
// reader is a callback and the frames for the client wait in the
// connection's own send queue, so a client costs no thread.
struct PushHub::Connection {
  explicit Connection(std::unique_ptr<net::WebSocketConn> w) : ws(std::move(w)) {}
  const std::unique_ptr<net::WebSocketConn> ws;
};

struct PushHub::HubEvent {
  enum Kind { kRegister, kUnregister, kBroadcast } kind = kBroadcast;
  std::shared_ptr<Connection> conn;
  std::string frame;
};

PushHub::PushHub(HubOptions options)
    : options_(options),
      outgoing_(std::make_shared<FrameChannel>(options.outgoing_capacity)),
      incoming_(std::make_shared<FrameChannel>(0)),
      counts_(std::make_shared<CountChannel>(options.count_capacity)),
      events_(std::make_unique<concurrency::Channel<HubEvent>>(0)) {}

std::shared_ptr<PushHub> PushHub::Start(HubOptions options) {
  std::shared_ptr<PushHub> hub(new PushHub(options));
  concurrency::MutexLock lock(hub->threads_mu_);
  // The threads use the raw pointer: Shutdown joins them before the hub
  // can be destroyed.
  PushHub* raw = hub.get();
  hub->loop_thread_ = std::thread([raw] { raw->ListenToRead(); });
  hub->writer_thread_ = std::thread([raw] { raw->ListenToWrite(); });
  return hub;
}

PushHub::~PushHub() { Shutdown(); }

void PushHub::Shutdown() {
  {
    concurrency::MutexLock lock(mu_);
    stopped_ = true;
    stopped_cv_.SignalAll();
  }
  outgoing_->Close();
  incoming_->Close();
  counts_->Close();
  events_->Close();
  std::thread loop, writer;
  {
    concurrency::MutexLock lock(threads_mu_);
    loop = std::move(loop_thread_);
    writer = std::move(writer_thread_);
  }
  if (loop.joinable()) loop.join();
  if (writer.joinable()) writer.join();
  // Connections still registered end their writers and readers.
  std::set<std::shared_ptr<Connection>> left;
  {
    concurrency::MutexLock lock(mu_);
    left.swap(connections_);
  }
  for (const auto& conn : left) conn->ws->Close();
}

int PushHub::ConnectionCount() {
  concurrency::MutexLock lock(mu_);
  return static_cast<int>(connections_.size());
}

int PushHub::Remove(const std::shared_ptr<Connection>& conn) {
  int count;
  {
    concurrency::MutexLock lock(mu_);
    if (connections_.erase(conn) == 0) return -1;
    count = static_cast<int>(connections_.size());
  }
  // Dropped or unregistered: say goodbye, briefly.
  conn->ws->CloseAfterWrites(1000, options_.write_timeout);
  return count;
}

bool PushHub::Pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  concurrency::MutexLock lock(mu_);
  while (!stopped_) {
    if (!stopped_cv_.WaitUntil(mu_, until)) break;
  }
  return !stopped_;
}

void PushHub::ListenToRead() {
  while (std::optional<HubEvent> event = events_->Receive()) {
    switch (event->kind) {
      case HubEvent::kRegister: {
        int count;
        {
          concurrency::MutexLock lock(mu_);
          connections_.insert(event->conn);
          count = static_cast<int>(connections_.size());
        }
        counts_->Send(count);
        logging::Debug("WEBSOCKET registered");
        break;
      }
      case HubEvent::kUnregister: {
        const int count = Remove(event->conn);
        if (count < 0) break;
        counts_->Send(count);
        logging::Debug("WEBSOCKET unregistered");
        break;
      }
      case HubEvent::kBroadcast: {
        std::vector<std::shared_ptr<Connection>> targets;
        {
          concurrency::MutexLock lock(mu_);
          targets.assign(connections_.begin(), connections_.end());
        }
        for (const auto& conn : targets) {
          // Offered without waiting; a closed connection is unregistered by
          // its reader.
          if (conn->ws->WriteAsync(net::WebSocketMessage{true, event->frame},
                                   options_.client_queue_capacity,
                                   options_.write_timeout) != net::WebSocketConn::Queued::kFull) {
            continue;
          }
          // A client this far behind is dropped.
          const int count = Remove(conn);
          if (count < 0) continue;
          counts_->Send(count);
          logging::Debug("WEBSOCKET closed");
        }
        break;
      }
    }
  }
}

void PushHub::ListenToWrite() {
  int time_since_last_connection = 0;
  while (std::optional<std::string> frame = outgoing_->Receive()) {
    const int count = ConnectionCount();
    if (!counts_->Send(count)) return;
    if (count > 0) {
      if (!events_->Send(HubEvent{HubEvent::kBroadcast, nullptr, std::move(*frame)})) return;
      if (!Pause(options_.pace)) return;
      time_since_last_connection = 0;
      continue;
    }
    if (time_since_last_connection > options_.max_waits_without_client) continue;  // dropped
    // Putting back never waits: with the queue full the frame is dropped.
    outgoing_->TrySend(std::move(*frame));
    if (!Pause(options_.wait_without_client)) return;
    ++time_since_last_connection;
  }
}

net::Handler PushHub::WebSocketHandler() {
  std::shared_ptr<PushHub> self = shared_from_this();
  return [self](net::ResponseWriter& w, net::Request& r) { self->ServeConnection(w, r); };
}

void PushHub::ServeConnection(net::ResponseWriter& w, net::Request& r) {
  // The desktop API's origin rule, as for its HTTP routes; a refusal has
  // been answered by the upgrade. The desktop client may ask for "binary" or
  // "base64" ("binary" preferred); 1,024-byte buffers.
  net::UpgradeOptions upgrade;
  upgrade.check_origin = utils::DesktopOriginAllowed;
  upgrade.subprotocols = {"binary", "base64"};
  upgrade.read_buffer_size = 1024;
  upgrade.write_buffer_size = 1024;
  auto upgraded = w.UpgradeWebSocket(r, upgrade);
  if (!upgraded.ok()) return;
  auto conn = std::make_shared<Connection>(std::move(upgraded).value());
  if (!events_->Send(HubEvent{HubEvent::kRegister, conn, {}})) {
    conn->ws->Close();
    return;
  }
  net::WebSocketConn& ws = *conn->ws;
  // The read deadline moves with every pong; the pinger keeps them coming.
  const auto deadline = options_.read_deadline;
  ws.SetReadLimit(options_.read_limit);
  ws.SetReadDeadline(After(deadline));
  std::weak_ptr<Connection> weak = conn;
  ws.SetPongHandler([weak, deadline](std::string_view) {
    if (auto c = weak.lock()) c->ws->SetReadDeadline(After(deadline));
  });
  ws.PingEvery(options_.ping_period, options_.write_timeout);
  std::shared_ptr<PushHub> self = shared_from_this();
  ws.ReadAsync(
      [self, weak](net::WebSocketMessage message) {
        // Waits until the incoming-message processor takes it.
        if (self->incoming_->Send(std::move(message.data))) return;
        if (auto c = weak.lock()) c->ws->Close();
      },
      [self, conn](apperrors::Status) {
        if (!self->events_->Send(HubEvent{HubEvent::kUnregister, conn, {}})) conn->ws->Close();
      });
}

}  // namespace repos::socket
