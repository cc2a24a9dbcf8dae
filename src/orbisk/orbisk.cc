#include "orbisk/orbisk.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "concurrency/channel.h"
#include "logging/plain_log.h"
#include "net/websocket.h"

namespace orbisk {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;
using Message = std::string;  // the bytes of one WebSocket message

constexpr size_t kSendQueueCapacity = 100;
// A close frame without a status code, so without payload.
constexpr int kCloseWithoutStatus = 0;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

struct Client;

struct RoomMessage {
  std::string room_name;
  Message message;
};
struct RegisterItem {
  std::shared_ptr<Client> client;
};
struct UnregisterItem {
  std::shared_ptr<Client> client;
};
struct ShutdownItem {
  std::string reason;
};
using HubItem = std::variant<RoomMessage, RegisterItem, UnregisterItem, ShutdownItem>;

// The hub's four queues (broadcast, register, unregister, shutdown) are one
// rendezvous channel carrying the four kinds of items, because the run loop
// can wait on one channel only. Each sender still waits until the loop has
// taken its item. The channel belongs to one run: Stop closes it once the
// loop has taken "shutdown", so that every sender to a stopped hub gives up
// at once (its item is dropped); Start opens a new one.
struct RunQueue {
  concurrency::Channel<HubItem> items{0};
};

// One WebSocket participant. Its reader (the registering task) and its
// writer each use the socket in one direction; the run loop only offers to
// and closes the send queue, and may hold the client a little longer than
// the registering task, which owns the connection and outlives both pumps.
struct Client {
  Client(net::WebSocketConn& conn, std::string room, std::shared_ptr<RunQueue> run)
      : socket(&conn), room_name(std::move(room)), hub(std::move(run)) {}

  concurrency::Channel<Message> send{kSendQueueCapacity};
  net::WebSocketConn* const socket;  // valid while the pumps run
  const std::string room_name;
  // The run of the hub it registered with; a client never reaches a later run.
  const std::shared_ptr<RunQueue> hub;
};

struct Room {
  std::string name;
  std::set<std::shared_ptr<Client>> clients;

  void Register(std::shared_ptr<Client> client) {
    clients.insert(std::move(client));
    logging::PlainLog("New client joined room " + name + " - " + std::to_string(clients.size()) +
                      " clients in room");
  }

  // Removes a member and closes its send queue, which ends its writer.
  void Unregister(const std::shared_ptr<Client>& client) {
    if (clients.erase(client) == 0) return;
    client->send.Close();
    logging::PlainLog("Client left room " + name + " - " + std::to_string(clients.size()) +
                      " clients remaining");
  }

  // Offers the message to every client without waiting; a client whose send
  // queue is full misses this one and stays registered.
  void Broadcast(const Message& message) {
    for (const auto& client : clients) (void)client->send.TrySend(message);
  }
};

// Owned by the run loop alone.
struct RoomList {
  std::map<std::string, Room> rooms;

  Room& NewRoom(const std::string& name) {
    logging::PlainLog("New room created: " + name);
    Room& room = rooms[name];
    room.name = name;
    return room;
  }

  Room& FindOrCreateRoom(const std::string& name) {
    auto it = rooms.find(name);
    return it != rooms.end() ? it->second : NewRoom(name);
  }

  void Register(std::shared_ptr<Client> client) {
    FindOrCreateRoom(client->room_name).Register(std::move(client));
  }

  void Unregister(const std::shared_ptr<Client>& client) {
    auto it = rooms.find(client->room_name);
    if (it == rooms.end()) return;
    it->second.Unregister(client);
    Cleanup(it);
  }

  void Cleanup(std::map<std::string, Room>::iterator it) {
    if (it->second.clients.empty()) rooms.erase(it);
  }

  apperrors::Status BroadcastMessage(const RoomMessage& message) {
    auto it = rooms.find(message.room_name);
    if (it == rooms.end()) {
      return apperrors::Status::NotFound(
          "The room could not be found when attempting to broadcast a message.");
    }
    if (it->second.clients.empty()) {
      return apperrors::Status::FailedPrecondition(
          "The room does not have any clients to broadcast to");
    }
    if (message.message.empty()) {
      return apperrors::Status::InvalidArgument("The message to broadcast is empty");
    }
    it->second.Broadcast(message.message);
    return apperrors::Status::Ok();
  }

  void Housekeeping() {
    for (auto it = rooms.begin(); it != rooms.end(); it = rooms.erase(it)) {
      Room& room = it->second;
      logging::PlainLog("Housekeeping is visiting room " + room.name);
      while (!room.clients.empty()) {
        const std::shared_ptr<Client> client = *room.clients.begin();
        room.Unregister(client);
      }
    }
  }
};

namespace {

void RunLoop(RunQueue& run, RoomList& rooms) {
  for (;;) {
    std::optional<HubItem> item = run.items.Receive();
    if (!item || std::holds_alternative<ShutdownItem>(*item)) break;
    std::visit(Overloaded{
                   [&](RegisterItem& r) { rooms.Register(std::move(r.client)); },
                   [&](UnregisterItem& u) { rooms.Unregister(u.client); },
                   // Failures (no room, no clients, empty message) drop it.
                   [&](RoomMessage& m) { rooms.BroadcastMessage(m).IgnoreError(); },
                   [](ShutdownItem&) {},
               },
               *item);
  }
  rooms.Housekeeping();
}

// Passes the client's queue to its socket, one frame per message, and
// pings every ping period. Ends on a failed write or a closed queue (after
// a close frame), then closes the socket, which also ends the reader.
void WritePump(Client& client, const Options& options) {
  const auto period = options.ping_period();
  auto next_ping = Clock::now() + period;
  for (;;) {
    const auto now = Clock::now();
    std::optional<Message> message =
        now < next_ping ? client.send.ReceiveFor(next_ping - now) : client.send.TryReceive();
    if (message) {
      // A text frame must carry UTF-8: a browser fails the connection on
      // any other, so other bytes go on as a binary frame.
      const bool text = net::IsUtf8(*message);
      const net::WebSocketMessage frame{.text = text, .data = std::move(*message)};
      if (!client.socket->WriteMessage(frame, Clock::now() + options.write_wait).ok()) break;
      continue;
    }
    if (client.send.closed()) {
      // The connection ends whether or not the goodbye arrives.
      client.socket->WriteClose(kCloseWithoutStatus, "", Clock::now() + options.write_wait)
          .IgnoreError();
      break;
    }
    if (Clock::now() >= next_ping) {
      if (!client.socket->WritePing("", Clock::now() + options.write_wait).ok()) break;
      next_ping += period;
    }
  }
  client.socket->Close();
}

// Hands every message the client sends to its hub, until a read fails or
// the hub no longer takes items; then unregisters and closes the socket.
void ReadPump(const std::shared_ptr<Client>& client, const Options& options) {
  net::WebSocketConn& socket = *client->socket;
  socket.SetReadLimit(options.read_limit);
  socket.SetReadDeadline(Clock::now() + options.pong_wait);
  socket.SetPongHandler([&socket, wait = options.pong_wait](std::string_view) {
    socket.SetReadDeadline(Clock::now() + wait);
  });
  for (;;) {
    apperrors::Result<net::WebSocketMessage> message = socket.ReadMessage();
    if (!message.ok()) {
      logging::PlainLog("Error in readPump " + message.status().message());
      break;
    }
    if (!client->hub->items.Send(RoomMessage{client->room_name, std::move(message->data)})) break;
  }
  if (!client->hub->items.Send(UnregisterItem{client})) {
    // The run has ended; its housekeeping closes (or has closed) the queue.
    // Closing it here as well keeps the writer from waiting for a tick.
    client->send.Close();
  }
  socket.Close();
}

struct InstanceSlot {
  concurrency::Mutex mu;
  std::shared_ptr<Orbisk> hub GUARDED_BY(mu);
};

InstanceSlot& Instance() {
  static InstanceSlot* const slot = new InstanceSlot;  // process-wide, never destroyed
  return *slot;
}

void ClearInstanceIf(const Orbisk* hub) {
  std::shared_ptr<Orbisk> cleared;  // released outside the lock
  InstanceSlot& slot = Instance();
  concurrency::MutexLock lock(slot.mu);
  if (slot.hub.get() == hub) cleared = std::move(slot.hub);
}

}  // namespace
}  // namespace internal

Orbisk::Orbisk(Options options)
    : options_(options), rooms_(std::make_unique<internal::RoomList>()) {}

Orbisk::~Orbisk() { Shutdown(); }

void Orbisk::Start() {
  logging::PlainLog("Orbisk starting up...");
  concurrency::MutexLock lifecycle(lifecycle_mu_);
  concurrency::MutexLock lock(mu_);
  if (running_) return;
  run_ = std::make_shared<internal::RunQueue>();
  running_ = true;
  run_thread_ =
      std::thread([run = run_, rooms = rooms_.get()] { internal::RunLoop(*run, *rooms); });
}

void Orbisk::Stop() {
  logging::PlainLog("Orbisk shutting down...");
  Shutdown();
  internal::ClearInstanceIf(this);
}

void Orbisk::Shutdown() {
  concurrency::MutexLock lifecycle(lifecycle_mu_);
  std::shared_ptr<internal::RunQueue> run;
  {
    concurrency::MutexLock lock(mu_);
    if (!running_) return;
    // Not running from here on: new registrations are refused at once.
    running_ = false;
    run = std::move(run_);
  }
  (void)run->items.Send(internal::ShutdownItem{"shutdown"});
  run->items.Close();
  run_thread_.join();
}

bool Orbisk::running() const {
  concurrency::MutexLock lock(mu_);
  return running_;
}

apperrors::Status Orbisk::RegisterClient(const std::string& room_name, net::ResponseWriter& w,
                                         net::Request& r,
                                         std::function<bool(const net::Request&)> check_origin) {
  std::shared_ptr<internal::RunQueue> run;
  {
    concurrency::MutexLock lock(mu_);
    if (running_) run = run_;
  }
  if (!run) return apperrors::Status::Unavailable("The room hub is not running.");

  net::UpgradeOptions upgrade;
  upgrade.check_origin = check_origin ? std::move(check_origin) : net::SameOriginOrNone;
  upgrade.read_buffer_size = 1024;
  upgrade.write_buffer_size = 1024;
  apperrors::Result<std::unique_ptr<net::WebSocketConn>> conn = w.UpgradeWebSocket(r, upgrade);
  if (!conn.ok()) return conn.status();
  if (room_name.empty()) {
    (*conn)->Close();
    return apperrors::Status::Ok();
  }

  // Owned here, so that the connection is torn down on this task, never on
  // the run loop's.
  const std::unique_ptr<net::WebSocketConn> socket = std::move(*conn);
  auto client = std::make_shared<internal::Client>(*socket, room_name, run);
  if (!run->items.Send(internal::RegisterItem{client})) {
    // The hub stopped after the check above: nobody serves this client.
    client->socket
        ->WriteClose(internal::kCloseWithoutStatus, "",
                     std::chrono::steady_clock::now() + options_.write_wait)
        .IgnoreError();
    client->socket->Close();
    return apperrors::Status::Ok();
  }
  std::thread writer([client, options = options_] { internal::WritePump(*client, options); });
  internal::ReadPump(client, options_);
  writer.join();
  return apperrors::Status::Ok();
}

std::shared_ptr<Orbisk> DefaultInstance() {
  internal::InstanceSlot& slot = internal::Instance();
  concurrency::MutexLock lock(slot.mu);
  if (!slot.hub) slot.hub = std::make_shared<Orbisk>();
  return slot.hub;
}

}  // namespace orbisk
